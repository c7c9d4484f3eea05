#include "tavik/backend/description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tavik {
namespace {

TEST(SampleRateLadder, AnswersByTheLowSixteenBitsOfTheIndex) {
  struct ladder_case {
    std::uint32_t index;
    std::uint32_t hz;
  };
  // Index 5 doubles the divisor to 32 and once more to 64, giving 625,000; 65,541 is 65,536 + 5
  // and so gives the same.
  const ladder_case cases[] = {
      {0, 40'000'000},
      {1, 20'000'000},
      {2, 5'000'000},  // no 10 MHz entry
      {3, 2'500'000},
      {4, 1'250'000},
      {5, 625'000},
      {6, 312'500},
      {7, 156'250},
      {8, 78'125},
      {9, 39'062},  // 39,062.5 truncated
      {10, 19'531},
      {11, 9'765},
      {12, 4'882},
      {13, 2'441},
      {14, 1'220},  // the last entry
      {65'536, 40'000'000},
      {65'541, 625'000},
      // No entry: the divisor overflows to zero, and no division happens.
      {15, 0},
      {16, 0},
      {1000, 0},
      {65'535, 0},
      {0xFFFFFFFFu, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_rate_at(nullptr, c.index), c.hz) << c.index;
}

TEST(SampleRateLadder, OffersTheProfilesRatesAsItsFirstEntries) {
  for (std::uint32_t i = 0; i < offered_rate_count; ++i)
    EXPECT_EQ(sample_rate_at(nullptr, i), offered_rates_hz[i]) << i;
}

// What a client gets from the two records, in its own terms: every field it
// reads is written (the records start as garbage), a block is 16,384 bytes,
// the tuning range reaches past 32 bits, and the lists a client builds from
// the caps (as the plug-in and the SoapySDR module build them) hold the
// receiver's dB values.
TEST(DeviceDescription, TheRecordsGiveAClientItsBlockRangeAndLists) {
  stream_format format;
  std::memset(&format, 0xA5, sizeof format);
  get_stream_format(nullptr, &format);
  EXPECT_EQ(format.format_code, std::uint32_t{SDR_FORMAT_INT16});
  EXPECT_EQ(std::size_t{format.samples_per_block} * bytes_per_sample, 16'384u);

  device_caps caps;
  std::memset(&caps, 0xA5, sizeof caps);
  get_caps(nullptr, &caps);
  EXPECT_EQ(caps.caps_flag, 1);
  EXPECT_EQ(caps.frequency_range.min, 0);
  EXPECT_EQ(caps.frequency_range.step, 1);
  EXPECT_EQ(caps.frequency_range.max, 12'400'000'000LL);

  // The attenuator list: attenuator and gain stage together, -30 to +40 dB.
  std::vector<std::int64_t> attenuator_db;
  for (int i = 0; i < attenuator_entry_count(caps.attenuator_range); ++i) {
    const attenuator_split split = split_attenuator_entry(caps.attenuator_range, i);
    attenuator_db.push_back(std::int64_t{split.gain_stage} - split.attenuation);
  }
  EXPECT_EQ(attenuator_db, (std::vector<std::int64_t>{-30, -20, -10, 0, 10, 20, 30, 40}));
  std::int64_t v = 0;
  EXPECT_FALSE(attenuator_entry(caps.attenuator_range, 8, &v));
  EXPECT_FALSE(attenuator_entry(caps.attenuator_range, -1, &v));

  std::vector<std::int64_t> gain_db;
  for (std::int64_t i = 0; gain_entry(caps.gain_range, i, &v); ++i) gain_db.push_back(v);
  EXPECT_EQ(gain_db, (std::vector<std::int64_t>{0, 10, 20, 30}));
  EXPECT_EQ(gain_entry_count(caps.gain_range), 4);
}

// Every client reads a correction's text by this rule: decimal ppm with a
// point, rounded to hundredths; nothing a parser of doubles would also take.
TEST(CorrectionText, OneRuleForEveryClient) {
  struct text_case {
    const char* text;
    bool taken;
    std::int64_t centi;
  };
  const text_case cases[] = {
      {"2.5", true, 250},    {"-0.25", true, -25}, {"+200", true, 20000},
      {" 0.01 ", true, 1},   {"12.", true, 1200},  {".5", true, 50},
      {"007.10", true, 710}, {"0.125", true, 13},  {"-0.126", true, -13},
      {"0.1249", true, 12},  {"-0", true, 0},      {"300", true, 30000},
      {"0x10", false, 0},    {"1e2", false, 0},    {"2,5", false, 0},
      {"inf", false, 0},     {"nan", false, 0},    {"", false, 0},
      {"-", false, 0},       {".", false, 0},      {"1.2.3", false, 0},
      {"--1", false, 0},     {"1 2", false, 0},    {"99999999999999999999", false, 0},
  };
  for (const text_case& c : cases) {
    std::int64_t centi = -1;
    EXPECT_EQ(parse_correction_centi_ppm(c.text, &centi), c.taken) << c.text;
    if (c.taken) {
      EXPECT_EQ(centi, c.centi) << c.text;
    }
  }
}

// Every client reads a serial number's text by this rule: a 64-bit number in
// hexadecimal, as users type it, given back as a handle's serial writes it.
TEST(SerialText, OneRuleForEveryClient) {
  struct text_case {
    const char* text;
    const char* serial;  // null: not a serial number
  };
  const text_case cases[] = {
      {"7a5e00c0ffee4417", "7a5e00c0ffee4417"},
      {"7A5E00C0FFEE4417", "7a5e00c0ffee4417"},
      {"0x7a5e00c0ffee4417", "7a5e00c0ffee4417"},
      {"0X7A5E00C0FFEE4417", "7a5e00c0ffee4417"},
      {"0x7A5e", "7a5e"},
      {"007a5e", "7a5e"},  // as the handle writes it: no leading zeros
      {"0X0000", "0"},
      {"0", "0"},
      {"ffffffffffffffff", "ffffffffffffffff"},
      {"0000000000000001", "1"},
      {"", nullptr},
      {"0x", nullptr},
      {"0X", nullptr},
      {"x7a5e", nullptr},
      {"0x0x7a5e", nullptr},
      {"7a5e00c0ffee44170", nullptr},  // 17 digits
      {"00000000000000001", nullptr},  // 17 digits, however many are zeros
      {" 7a5e", nullptr},
      {"7a5e ", nullptr},
      {"7a5e 00c0", nullptr},
      {"-1", nullptr},
      {"+1", nullptr},
      {"7a5g", nullptr},
      {"receiver", nullptr},
      {"h7a5e", nullptr},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.text);
    char serial[SDR_TEXT_LEN];
    std::memset(serial, '#', sizeof serial);
    EXPECT_EQ(parse_serial_number(c.text, serial), c.serial != nullptr);
    if (c.serial != nullptr) {
      EXPECT_STREQ(serial, c.serial);
      // NUL-padded, like the handle's field.
      EXPECT_TRUE(std::all_of(serial + std::strlen(c.serial), serial + SDR_TEXT_LEN,
                              [](char ch) { return ch == '\0'; }));
    } else {
      EXPECT_TRUE(std::all_of(serial, serial + SDR_TEXT_LEN, [](char ch) { return ch == '#'; }))
          << "a refused text wrote the serial";
    }
  }
}

}  // namespace
}  // namespace tavik
