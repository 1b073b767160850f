#pragma once
// Engine log lines on stderr: `2025-03-05T14:07:00.123Z LEVEL area: text`.
// Never pass a token, an Authorization header, a request body or a password here.

#include <string_view>

namespace cvd {

enum class LogLevel { Debug, Info, Warn, Error };

void log_line(LogLevel level, std::string_view area, std::string_view text);

inline void log_info(std::string_view area, std::string_view text) { log_line(LogLevel::Info, area, text); }
inline void log_warn(std::string_view area, std::string_view text) { log_line(LogLevel::Warn, area, text); }
inline void log_error(std::string_view area, std::string_view text) { log_line(LogLevel::Error, area, text); }

}  // namespace cvd
