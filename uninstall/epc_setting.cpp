#include "epc_setting.h"

#include <span>
#include <string_view>

#include "fd_io.h"

namespace kestrun::uninstall {

namespace {

constexpr std::string_view kKey = "uninstallEpcOnUninstall=";
constexpr std::string_view kOn = "true";

// The scan of the settings text, a byte at a time: lines of any length in
// fixed memory, wherever the reads end.
class SettingScan {
  public:
    void take(char c) {
        if (c == '\n') {
            end_line();
            return;
        }
        line_started_ = true;
        switch (state_) {
            case Line::kKey:
                if (c != kKey[matched_]) {
                    state_ = Line::kOther;
                } else if (++matched_ == kKey.size()) {
                    state_ = Line::kValue;
                    matched_ = 0;
                }
                break;
            case Line::kValue:
                if (matched_ < kOn.size() && c == kOn[matched_])
                    ++matched_;
                else
                    state_ = Line::kValueOff;
                break;
            case Line::kValueOff:
            case Line::kOther:
                break;
        }
    }

    // The verdict once the text has ended.
    bool finish() {
        if (line_started_) end_line();  // a last line without a line end
        return on_;
    }

  private:
    // Where the scan is within the current line.
    enum class Line {
        kKey,       // every byte so far matches the start of kKey
        kValue,     // key seen; every value byte so far matches the start of kOn
        kValueOff,  // key seen; the value is not "true"
        kOther,     // not a setting line
    };

    void end_line() {
        if (state_ == Line::kValue) on_ = matched_ == kOn.size();
        if (state_ == Line::kValueOff) on_ = false;
        state_ = Line::kKey;
        matched_ = 0;
        line_started_ = false;
    }

    bool on_ = false;
    Line state_ = Line::kKey;
    size_t matched_ = 0;  // bytes of kKey, then of kOn, matched so far
    bool line_started_ = false;
};

}  // namespace

std::optional<bool> epc_removal_requested(int fd) {
    SettingScan scan;
    char buf[4096];
    const auto end = kestrun::read_chunks(
        fd, buf,
        [&](std::span<char> bytes) {
            for (const char c : bytes) scan.take(c);
        },
        kSettingsFileLimit);
    if (end != kestrun::ReadEnd::kEnd) return std::nullopt;
    return scan.finish();
}

}  // namespace kestrun::uninstall
