// The Linux bundle: a gzip-compressed POSIX tar made with libarchive, written into a file the
// check makes new with this account's rights alone.
#include "probe.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace check {

struct Bundle::Impl {
    int fd = -1;
    archive* a = nullptr;
};

Bundle::Bundle(const std::string& path) : impl_(new Impl) {
    // Never over another file, never through a link: a bundle may be made in a shared folder.
    impl_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (impl_->fd < 0) {
        error_ = path + ": " + std::strerror(errno);
        return;
    }
    impl_->a = archive_write_new();
    if (!impl_->a || archive_write_set_format_pax_restricted(impl_->a) != ARCHIVE_OK ||
        archive_write_add_filter_gzip(impl_->a) != ARCHIVE_OK || archive_write_open_fd(impl_->a, impl_->fd) != ARCHIVE_OK)
        error_ = std::string("libarchive: ") + (impl_->a ? archive_error_string(impl_->a) : "no memory");
}

Bundle::~Bundle() {
    if (impl_->a) archive_write_free(impl_->a);
    if (impl_->fd >= 0) ::close(impl_->fd);
    delete impl_;
}

void Bundle::add(const std::string& name, const std::string& bytes, int64_t modified) {
    if (!ok()) return;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, la_int64_t(bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, time_t(modified), 0);
    if (archive_write_header(impl_->a, e) != ARCHIVE_OK ||
        (!bytes.empty() && archive_write_data(impl_->a, bytes.data(), bytes.size()) != la_ssize_t(bytes.size())))
        error_ = name + ": " + archive_error_string(impl_->a);
    archive_entry_free(e);
}

bool Bundle::finish() {
    if (ok() && archive_write_close(impl_->a) != ARCHIVE_OK) error_ = archive_error_string(impl_->a);
    if (impl_->fd >= 0 && ::fsync(impl_->fd) != 0 && ok()) error_ = std::strerror(errno);
    if (impl_->fd >= 0 && ::close(impl_->fd) != 0 && ok()) error_ = std::strerror(errno);
    impl_->fd = -1;
    return ok();
}

}  // namespace check
