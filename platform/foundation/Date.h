#pragma once

#include <compare>

namespace oxmere::platform::foundation {

// An instant, as seconds (with fraction) since 2001-01-01 00:00:00 UTC.
struct Date {
  // Seconds between the Unix epoch and the reference date.
  static constexpr double unixEpochOffset = 978307200.0;

  double timeIntervalSinceReferenceDate = 0;

  static Date fromUnix(double secondsSince1970) { return Date{secondsSince1970 - unixEpochOffset}; }
  static Date now();  // the real wall clock

  double timeIntervalSince1970() const { return timeIntervalSinceReferenceDate + unixEpochOffset; }
  Date addingTimeInterval(double seconds) const { return Date{timeIntervalSinceReferenceDate + seconds}; }
  double timeIntervalSince(const Date& other) const {
    return timeIntervalSinceReferenceDate - other.timeIntervalSinceReferenceDate;
  }

  friend bool operator==(const Date&, const Date&) = default;
  friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace oxmere::platform::foundation
