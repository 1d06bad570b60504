// The text of one log entry (kslog_entry.cpp); not installed.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>

namespace kestrun::kslog {

// Writes the prefix "MM/DD/YYYY hh:mm:ss.mmm [category priority    pid] "
// into out (always terminated when cap > 0) and returns its length as
// snprintf does. Out-of-table values must be mapped by the caller.
int format_prefix(char* out, size_t cap, const struct tm& local, unsigned long millis,
                  const char* category, const char* priority, unsigned pid);

// One entry, assembled in memory so that it reaches the file with a single
// write: prefix, message, and a line end unless the message ends with one.
class Entry {
  public:
    // cppcheck-suppress uninitMemberVar ; build() writes inline_ before data() can read it
    Entry() = default;
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // A message that cannot be formatted leaves the prefix and the line
    // end; one that does not fit here and cannot be given memory is cut.
    // The message is formatted with errno set to caller_errno, for "%m";
    // errno is left changed (the public call restores the caller's).
    void build(const char* prefix, size_t prefix_len, int caller_errno, const char* format,
               va_list args);
    const char* data() const { return heap_ ? heap_ : inline_; }
    size_t size() const { return size_; }

  private:
    char inline_[2048];
    char* heap_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kestrun::kslog
