// Win32 half of the platform layer: the only place that includes windows.h.
#include <windows.h>
#include <aclapi.h>
#include <imagehlp.h>
#include <oleauto.h>
#include <sddl.h>
#include <shlwapi.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace velq::platform {

const char kPathSeparator = '\\';

uint32_t processId() { return GetCurrentProcessId(); }
uint32_t threadId() { return GetCurrentThreadId(); }

std::string executablePath() {
    char buf[MAX_PATH] = {};
    if (GetModuleFileNameA(nullptr, buf, MAX_PATH) == 0) return {};
    return buf;
}

std::optional<std::string> formatText(const char* format, va_list args) {
    // Measured once, then formatted once into a buffer of exactly its size.
    va_list measuring;
    va_copy(measuring, args);
    int n = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    va_list writing;
    va_copy(writing, args);
    std::vsnprintf(&out[0], static_cast<std::size_t>(n) + 1, format, writing);
    va_end(writing);
    return out;
}

// ---- Configuration file ------------------------------------------------------------------------

std::string readIniString(const std::string& file, const char* section, const char* key,
                          const char* fallback) {
    char buf[260] = {};
    GetPrivateProfileStringA(section, key, fallback, buf, sizeof buf, file.c_str());
    return buf;
}

std::vector<std::string> readIniStrings(const std::string& file, std::initializer_list<IniLookup> lookups) {
    std::vector<std::string> values;
    values.reserve(lookups.size());
    for (const IniLookup& l : lookups) values.push_back(readIniString(file, l.section, l.key, l.fallback));
    return values;
}

uint32_t readIniUnsigned(const std::string& file, const char* section, const char* key,
                         uint32_t fallback) {
    return GetPrivateProfileIntA(section, key, static_cast<INT>(fallback), file.c_str());
}

bool sameWord(const std::string& text, const char* word) { return lstrcmpiA(text.c_str(), word) == 0; }

// ---- Files ---------------------------------------------------------------------------------------

void makeFolderPath(const std::string& path) { MakeSureDirectoryPathExists(path.c_str()); }

bool pathExists(const std::string& path) { return PathFileExistsA(path.c_str()) != FALSE; }

uint32_t fileSize(const std::string& path) {
    if (path.empty() || !PathFileExistsA(path.c_str())) return 0;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return data.nFileSizeLow;
}

bool moveWithoutReplacing(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) != FALSE;
}

LogFile::LogFile(const char* path, WriteMode mode) : path_(path ? path : "") { open(mode); }

LogFile::~LogFile() { close(); }

void LogFile::open(WriteMode mode) {
    mode_ = mode;
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the end in one piece,
    // and read access matches the C runtime's "a+" and "w+".
    DWORD access = mode == WriteMode::Append ? (FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE)
                                             : (GENERIC_READ | GENERIC_WRITE);
    DWORD disposition = mode == WriteMode::Append ? OPEN_ALWAYS : CREATE_ALWAYS;
    HANDLE file = !*path_ ? INVALID_HANDLE_VALUE
                          : CreateFileA(path_, access,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        handle_ = reinterpret_cast<intptr_t>(file);
        result_ = OpenResult::Opened;
        return;
    }
    handle_ = -1;
    DWORD error = !*path_ ? ERROR_INVALID_NAME : GetLastError();
    result_ = error == ERROR_ACCESS_DENIED    ? OpenResult::AccessDenied
              : error == ERROR_PATH_NOT_FOUND ? OpenResult::Missing
                                              : OpenResult::Failed;
}

void LogFile::reopen(WriteMode mode) {
    close();
    open(mode);
}

void LogFile::close() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
    result_ = OpenResult::Failed;
}

uint32_t LogFile::size() const {
    LARGE_INTEGER size;
    if (handle_ == -1 || !GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size)) return 0;
    return static_cast<uint32_t>(size.QuadPart);
}

void LogFile::write(const char* text, std::size_t length) {
    if (handle_ == -1) return;
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    // Text mode: every line feed is stored as CR LF.
    std::string native;
    native.reserve(length + 16);
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') native += '\r';
        native += text[i];
    }
    // Where the file system only emulates atomic appends (Wine, some network shares), writers are
    // also kept apart by an exclusive lock on one byte far past any real end of file, which no
    // reader ever touches.
    OVERLAPPED region = {};
    region.Offset = 0xFFFFFFF0u;
    region.OffsetHigh = 0x7FFFFFFFu;
    BOOL locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region);
    OVERLAPPED atEnd = {};  // an emptied file is written where its end is now
    atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    WriteFile(file, native.data(), static_cast<DWORD>(native.size()), &written,
              mode_ == WriteMode::Append ? nullptr : &atEnd);
    if (locked) UnlockFileEx(file, 0, 1, 0, &region);
}

const bool kCaseBlindNames = true;

bool visitFolder(const std::string& folder, const std::function<void(std::string_view)>& visit) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    do visit(found.cFileName);
    while (FindNextFileA(search, &found));
    FindClose(search);
    return true;
}

// ---- System-wide named lock ----------------------------------------------------------------------

class NamedLock {
public:
    explicit NamedLock(HANDLE handle) : handle_(handle) {}
    ~NamedLock() { CloseHandle(handle_); }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_;
};

namespace {
// Everyone may wait for and release the lock; only SYSTEM, administrators and its owner may
// change it.
constexpr char kLockAccess[] = "D:(A;;0x00100001;;;WD)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;OW)";
constexpr DWORD kUseRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;

struct LocalMemory {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ~LocalMemory() { LocalFree(descriptor); }
};

// Low-integrity processes must be able to use the lock too.
void labelLowIntegrity(HANDLE lock) {
    LocalMemory label;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("S:(ML;;NW;;;LW)", SDDL_REVISION_1,
                                                              &label.descriptor, nullptr))
        return;
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    if (GetSecurityDescriptorSacl(label.descriptor, &present, &sacl, &defaulted))
        SetSecurityInfo(lock, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
}
}  // namespace

std::shared_ptr<NamedLock> openNamedLock(const std::string& name) {
    HANDLE handle = OpenMutexA(kUseRights, FALSE, name.c_str());
    if (!handle) {
        LocalMemory access;
        SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (ConvertStringSecurityDescriptorToSecurityDescriptorA(kLockAccess, SDDL_REVISION_1,
                                                                 &access.descriptor, nullptr))
            attributes.lpSecurityDescriptor = access.descriptor;
        handle = CreateMutexA(&attributes, FALSE, name.c_str());
        if (handle) labelLowIntegrity(handle);
    }
    if (!handle) return nullptr;
    return std::make_shared<NamedLock>(handle);
}

WaitResult waitFor(NamedLock& lock, uint32_t timeoutMs) {
    switch (WaitForSingleObject(lock.handle(), timeoutMs)) {
        case WAIT_OBJECT_0: return WaitResult::Acquired;
        case WAIT_ABANDONED: return WaitResult::Abandoned;
        case WAIT_TIMEOUT: return WaitResult::TimedOut;
        default: return WaitResult::Failed;
    }
}

void release(NamedLock& lock) { ReleaseMutex(lock.handle()); }

// ---- Broker service (COM automation) -------------------------------------------------------------

namespace {
BSTR toBstr(const char* text) {
    int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, &wide[0], n);
    return SysAllocString(wide.c_str());
}
}  // namespace

BrokerConnection::BrokerConnection(const BrokerAddress& address) : address_(address) {
    CLSID classId;
    std::wstring id(address.classId, address.classId + lstrlenA(address.classId));
    if (FAILED(CLSIDFromString(id.c_str(), &classId))) return;
    IDispatch* dispatch = nullptr;
    if (FAILED(CoCreateInstance(classId, nullptr, CLSCTX_ALL, IID_IDispatch,
                                reinterpret_cast<void**>(&dispatch))) ||
        !dispatch)
        return;
    handle_ = dispatch;
}

BrokerConnection::~BrokerConnection() {
    if (auto* dispatch = static_cast<IDispatch*>(handle_)) {
        handle_ = nullptr;
        dispatch->Release();
    }
}

void BrokerConnection::call(const char* method, std::initializer_list<const char*> args) {
    auto* dispatch = static_cast<IDispatch*>(handle_);
    if (!dispatch) return;
    std::wstring name(method, method + lstrlenA(method));
    LPOLESTR names[] = {&name[0]};
    DISPID id = 0;
    if (FAILED(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id))) return;

    // Positional arguments go last first.
    std::vector<VARIANT> values(args.size());
    std::size_t slot = args.size();
    bool converted = true;
    for (const char* arg : args) {
        VARIANT& v = values[--slot];
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = toBstr(arg ? arg : "");
        converted = converted && v.bstrVal != nullptr;
    }
    if (converted) {
        DISPPARAMS params = {values.data(), nullptr, static_cast<UINT>(values.size()), 0};
        VARIANT result;
        VariantInit(&result);
        dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                         nullptr);
        VariantClear(&result);
    }
    for (VARIANT& v : values) VariantClear(&v);
}

}  // namespace velq::platform
