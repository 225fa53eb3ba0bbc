// The Windows bundle: a .zip, which Explorer opens as it is. Debian builds neither libarchive nor
// minizip for mingw, so the container is written here (local headers, central directory, end
// record; no ZIP64, which a bundle of tails and listings never needs) and each member is deflated
// by Debian's zlib for mingw.
#include "probe.h"

#include <windows.h>
#include <zlib.h>

#include <ctime>

namespace check {
namespace {

void put16(std::string& out, uint32_t v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The zip's MS-DOS time and date of a time in seconds since 1970, in local time as Explorer shows it.
void dosTime(int64_t secs, uint32_t& time, uint32_t& date) {
    const std::time_t t = std::time_t(secs);
    std::tm tm{};
    localtime_s(&tm, &t);
    if (tm.tm_year < 80) {
        tm = std::tm{};
        tm.tm_mday = 1;
        tm.tm_year = 80;
    }
    time = uint32_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    date = uint32_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

// Raw deflate of bytes; empty on failure.
bool deflateAll(const std::string& in, std::string& out) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out.resize(deflateBound(&z, uLong(in.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    const int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return r == Z_STREAM_END;
}

}  // namespace

struct Bundle::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::string central;
    uint64_t offset = 0;
    uint32_t entries = 0;
    bool write(const std::string& bytes) {
        DWORD n = 0;
        if (!WriteFile(file, bytes.data(), DWORD(bytes.size()), &n, nullptr) || n != bytes.size()) return false;
        offset += n;
        return true;
    }
};

Bundle::Bundle(const std::string& path) : impl_(new Impl) {
    // CREATE_NEW: never over another file, nor through a link at that name.
    impl_->file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->file == INVALID_HANDLE_VALUE) {
        char buf[64];
        wsprintfA(buf, ": error %lu", GetLastError());
        error_ = path + buf;
    }
}

Bundle::~Bundle() {
    if (impl_->file != INVALID_HANDLE_VALUE) CloseHandle(impl_->file);
    delete impl_;
}

void Bundle::add(const std::string& name, const std::string& bytes, int64_t modified) {
    if (!ok()) return;
    std::string packed;
    if (!deflateAll(bytes, packed)) {
        error_ = name + ": deflate failed";
        return;
    }
    if (impl_->offset + packed.size() + name.size() + 64 > 0xFFFFFFFFull || impl_->entries == 0xFFFF) {
        error_ = name + ": the bundle would pass the 4 GiB of a zip without ZIP64";
        return;
    }
    const uint32_t crc = uint32_t(crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    uint32_t time = 0, date = 0;
    dosTime(modified, time, date);
    auto fields = [&](std::string& out) {
        put16(out, 20);  // version needed: deflate
        put16(out, 0);   // flags
        put16(out, 8);   // deflate
        put16(out, time);
        put16(out, date);
        put32(out, crc);
        put32(out, uint32_t(packed.size()));
        put32(out, uint32_t(bytes.size()));
        put16(out, uint32_t(name.size()));
        put16(out, 0);  // no extra field
    };
    std::string local;
    put32(local, 0x04034b50);
    fields(local);
    local += name;
    put32(impl_->central, 0x02014b50);
    put16(impl_->central, 20);  // made by: MS-DOS attributes
    fields(impl_->central);
    put16(impl_->central, 0);  // comment
    put16(impl_->central, 0);  // disk
    put16(impl_->central, 0);  // internal attributes
    put32(impl_->central, 0);  // external attributes
    put32(impl_->central, uint32_t(impl_->offset));
    impl_->central += name;
    ++impl_->entries;
    if (!impl_->write(local) || !impl_->write(packed)) error_ = name + ": the bundle file took no more";
}

bool Bundle::finish() {
    if (!ok()) {
        CloseHandle(impl_->file);
        impl_->file = INVALID_HANDLE_VALUE;
        return false;
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, impl_->entries);
    put16(end, impl_->entries);
    put32(end, uint32_t(impl_->central.size()));
    put32(end, uint32_t(impl_->offset));
    put16(end, 0);
    if (!impl_->write(impl_->central) || !impl_->write(end) || !FlushFileBuffers(impl_->file))
        error_ = "the bundle file took no more";
    CloseHandle(impl_->file);
    impl_->file = INVALID_HANDLE_VALUE;
    return ok();
}

}  // namespace check
