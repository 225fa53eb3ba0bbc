// The two forms of the diagnosis: text for a reader, JSON with stable keys for a program.
#pragma once

#include <string>

#include "diagnosis.h"

namespace check {

std::string renderText(const Diagnosis& d);
std::string renderJson(const Diagnosis& d);

}  // namespace check
