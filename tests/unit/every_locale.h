// Runs a fixture's tests under the "C" locale, under a locale whose decimal
// mark is a comma and under one whose mark takes two bytes (U+066B), the way a
// desktop toolkit may set the process locale from the environment. Numbers
// written or read as text must give the same bytes under all of them.
//
//   class JsonWriter : public brimal::test::EveryLocale {};
//   BRIMAL_EVERY_LOCALE(JsonWriter);
//   TEST_P(JsonWriter, Numbers) { ... }
//
// scripts/install-deps generates these locales, so a machine without them
// fails these tests instead of skipping them.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace brimal::test {

struct LocaleMark {
  const char* name;
  const char* decimalMark;
};

inline constexpr LocaleMark kLocales[] = {
    {"C", "."},
    {"de_DE.UTF-8", ","},
    {"ps_AF.UTF-8", "\u066b"},
};

inline void PrintTo(const LocaleMark& l, std::ostream* out) { *out << l.name; }

// Sets the C locale and the global C++ locale (which iostreams take) for its
// lifetime, and puts back the ones it found.
class LocaleGuard {
 public:
  explicit LocaleGuard(const char* name) : oldGlobal_(std::locale()) {
    const char* old = std::setlocale(LC_ALL, nullptr);
    oldC_ = old ? old : "C";
    try {
      std::locale::global(std::locale(name));  // a named locale sets the C locale too
      ok_ = std::setlocale(LC_ALL, name) != nullptr;
    } catch (const std::runtime_error&) {
      ok_ = false;
    }
  }
  ~LocaleGuard() {
    std::locale::global(oldGlobal_);
    std::setlocale(LC_ALL, oldC_.c_str());
  }
  LocaleGuard(const LocaleGuard&) = delete;
  LocaleGuard& operator=(const LocaleGuard&) = delete;

  bool ok() const { return ok_; }

 private:
  std::locale oldGlobal_;
  std::string oldC_;
  bool ok_ = false;
};

class EveryLocale : public ::testing::TestWithParam<LocaleMark> {
 protected:
  void SetUp() override {
    guard_.emplace(GetParam().name);
    ASSERT_TRUE(guard_->ok()) << "locale " << GetParam().name << " cannot be set; scripts/install-deps generates it";
    // A locale that quietly kept the old decimal mark would prove nothing.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), GetParam().decimalMark);
  }
  void TearDown() override { guard_.reset(); }

 private:
  std::optional<LocaleGuard> guard_;
};

inline std::string localeTestName(const ::testing::TestParamInfo<LocaleMark>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) c = '_';
  }
  return name;
}

}  // namespace brimal::test

#define BRIMAL_EVERY_LOCALE(Fixture)                                                                  \
  INSTANTIATE_TEST_SUITE_P(Locales, Fixture, ::testing::ValuesIn(::brimal::test::kLocales), \
                           ::brimal::test::localeTestName)
