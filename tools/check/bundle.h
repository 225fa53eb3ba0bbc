// The support bundle: one file for a ticket with what a support engineer asks for first. It takes
// only the files the configuration names and the folders' listings, never through a link.
#pragma once

#include <cstdint>
#include <string>

#include "diagnosis.h"

namespace check {

inline constexpr uint64_t kDefaultTail = 1048576;

// Writes the bundle of d to path and says on report what it took and what it left, one line each;
// false, with the reason on report, when the bundle could not be made whole.
bool writeBundle(const Diagnosis& d, const std::string& path, uint64_t tail, std::string& report);

}  // namespace check
