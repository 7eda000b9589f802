#pragma once
// Sets the process's time zone for one test and puts the old one back afterwards.

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace yelt::scheduler::test {

class LocalZone {
  public:
    explicit LocalZone(const char* zone) {
        if (const char* old = getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

  private:
    std::optional<std::string> old_;
};

// Unix milliseconds of a UTC calendar time.
inline std::int64_t utc_ms(int year, int month, int day, int hour, int minute = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

}  // namespace yelt::scheduler::test
