/*
 * velqlog: appends one line per record to log files in folders that one machine-wide INI file
 * chooses per application. Every function runs on the caller's thread, never reports a failure
 * and never throws: a record that cannot be written is dropped, or handed to the broker
 * service when the process may not open its log file.
 */
#ifndef VELQLOG_H
#define VELQLOG_H

/* VELQLOG_VERSION_MAJOR, _MINOR, _PATCH and _NUMBER, installed beside this header. */
#include "velqlog_version.h"

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

#if defined(_WIN32)
#  if defined(VELQLOG_BUILDING)
#    define VELQLOG_API __declspec(dllexport)
#  else
#    define VELQLOG_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define VELQLOG_API __attribute__((visibility("default")))
#else
#  define VELQLOG_API
#endif

/* printf-format checking of the message arguments. */
#if defined(__clang__)
#  define VELQLOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#  define VELQLOG_FORMAT_STRING
#elif defined(__GNUC__)
/* gnu_printf: the C99 conversions (%zu, %lld), also with mingw-w64. */
#  define VELQLOG_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#  define VELQLOG_FORMAT_STRING
#elif defined(_MSC_VER)
#  include <sal.h>
#  define VELQLOG_PRINTF(fmt, args)
#  define VELQLOG_FORMAT_STRING _Printf_format_string_
#else
#  define VELQLOG_PRINTF(fmt, args)
#  define VELQLOG_FORMAT_STRING
#endif

/* Record levels. A record is written when its level is not above the configured one. */
#define VELQLOG_ERROR 1
#define VELQLOG_NOTICE 2
#define VELQLOG_TRACE 3

#ifdef __cplusplus
extern "C" {
#endif

/* Names the application and joins its system-wide writer lock. Optional; returns 0. */
VELQLOG_API int logInit(void* context, const char* appName);
/* Lets go of the writer lock; logging goes on without it. Lines still waiting for the broker
   service get a last chance first (at most about 2 s): call it before a process ends. */
VELQLOG_API void logTermainal(void);

/* One record into logName.log in the application's log folder. */
VELQLOG_API void logFmt(const char* logName, const char* sourceFile, int sourceLine,
                        const char* functionName, int level, unsigned int status,
                        VELQLOG_FORMAT_STRING const char* format, ...) VELQLOG_PRINTF(7, 8);

/* One record into logName.log in the folder of appName, named with every call. */
VELQLOG_API void logFmtEx(const char* appName, const char* logName, const char* sourceFile,
                          int sourceLine, const char* functionName, int level, unsigned int status,
                          VELQLOG_FORMAT_STRING const char* format, ...) VELQLOG_PRINTF(8, 9);

/* text, unchanged, as one line of logName.log in appName's log folder. */
VELQLOG_API void logOneItem(const char* appName, const char* logName, const char* text);

/* A trace record of caption followed by count bytes in hexadecimal. */
VELQLOG_API void logVectoruchar(const char* logName, const char* sourceFile, int sourceLine,
                                const char* functionName, const char* caption,
                                const unsigned char* data, int count);

/* One line of text into the trade log. */
VELQLOG_API void logTradeInfo(const char* text);

#ifdef __cplusplus
/*
 * A trace record of caption followed by the items in brackets. It takes a C++ object: the
 * caller must be built with the same C++ standard library as the library itself (on Windows,
 * mingw-w64's libstdc++; an MSVC-built caller cannot pass its std::vector).
 */
VELQLOG_API void logStringArray(const char* logName, const char* sourceFile, int sourceLine,
                                const char* functionName, const char* caption,
                                const std::vector<std::string>& items);
#endif

#ifdef __cplusplus
}
#endif

/* Convenience forms that pass the call site. */
#define VELQLOG_FMT(logName, level, status, ...) \
    logFmt((logName), __FILE__, __LINE__, __func__, (level), (status), __VA_ARGS__)
#define VELQLOG_FMT_EX(appName, logName, level, status, ...) \
    logFmtEx((appName), (logName), __FILE__, __LINE__, __func__, (level), (status), __VA_ARGS__)
#define VELQLOG_BYTES(logName, caption, data, count) \
    logVectoruchar((logName), __FILE__, __LINE__, __func__, (caption), (data), (count))
#define VELQLOG_STRINGS(logName, caption, items) \
    logStringArray((logName), __FILE__, __LINE__, __func__, (caption), (items))

#endif /* VELQLOG_H */
