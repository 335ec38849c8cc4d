// Native unit tests of the random source: the ChaCha block function against the published
// ChaCha20 test vector, and golden values of every draw for fixed seeds. The golden values were
// produced once by this implementation, checked against an independent Python transcription of
// the same algorithms, and are kept: seeded results must never change.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/draws_ahead.hpp"
#include "core/fault.hpp"
#include "core/random_source.hpp"

namespace {

int failures = 0;
int checks = 0;

#define CHECK_EQ(actual, expected)                                                        \
  do {                                                                                    \
    ++checks;                                                                             \
    auto a_ = (actual);                                                                   \
    auto e_ = (expected);                                                                 \
    if (!(a_ == e_)) {                                                                    \
      ++failures;                                                                         \
      std::printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #actual);                       \
    }                                                                                     \
  } while (0)

template <class T>
void check_sequence(const char* what, const std::vector<T>& actual, const std::vector<T>& expected) {
  ++checks;
  if (actual != expected) {
    ++failures;
    std::printf("FAIL %s: got", what);
    for (auto v : actual) std::printf(" %s", std::to_string(v).c_str());
    std::printf("\n");
  }
}

void chacha20_test_vector() {
  // ChaCha20 block function test vector: key 00..1f, counter 1, nonce 00000009 0000004a 0. Its
  // 32-bit counter and 96-bit nonce fill words 12-15 as the 64-bit counter 0x09000000'00000001
  // and the 64-bit nonce 0x4a000000; the block is lane 0 of a group.
  std::array<uint32_t, 8> key = {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c};
  std::array<uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                       0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                       0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                       0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  uint32_t group[16 * lacuna::kChaChaGroup];
  lacuna::chacha_group<10>(key, 0x0900000000000001ULL, 0x4a000000ULL, group);
  std::array<uint32_t, 16> output{};
  std::copy_n(group, 16, output.begin());
  CHECK_EQ(output, expected);
}

template <class T, size_t N>
std::vector<T> to_vector(const std::array<T, N>& a) {
  return std::vector<T>(a.begin(), a.end());
}

// One stream per seed through every draw in turn: three draw_u64, draw_below for the bounds
// 1, 2, 10, 1000000007 and 2^64 - 1, draw_inclusive over [0, 0], [5, 9] and the full range,
// three standard normals and one with sd 0, choose_distinct(10, 3), a full shuffle of 0..7.
struct Golden {
  uint64_t seed;
  std::vector<uint32_t> key;
  std::vector<uint64_t> u64, below, inclusive;
  std::vector<double> normal;
  std::vector<uint64_t> choose, shuffle;
};

const Golden kGolden[] = {
    {0ULL,
     {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7},
     {13486662071293341567ULL, 14267822071968393595ULL, 476749353381333526ULL},
     {0ULL, 0ULL, 7ULL, 218696912ULL, 14641429003034911174ULL},
     {0ULL, 9ULL, 18378811288308973438ULL},
     {0x1.81b209f7c5158p+0, 0x1.04e6ac4375c91p-2, -0x1.445c42dd8bd6fp+0, 0x1.4p+1},
     {4, 6, 3},
     {2, 4, 0, 3, 1, 7, 6, 5}},
    {1ULL,
     {0x721dd8ea, 0x4e10265d, 0xf83b9c89, 0x2e78ce42, 0xda03d3ba, 0xc2d29799, 0xac560212, 0x1bfb6673},
     {17971643333364160609ULL, 12751046405260142922ULL, 7894741264938617306ULL},
     {0ULL, 0ULL, 9ULL, 388607842ULL, 13069671960883416006ULL},
     {0ULL, 6ULL, 3725167443292225734ULL},
     {0x1.15499b96e223ap+1, 0x1.c68691ecd9b46p-2, 0x1.8a41c36a707c2p+0, 0x1.4p+1},
     {3, 9, 2},
     {1, 5, 7, 2, 0, 3, 6, 4}},
    {42ULL,
     {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4},
     {9713269763989775522ULL, 10011513049433592189ULL, 11740708795755607249ULL},
     {0ULL, 0ULL, 4ULL, 737424432ULL, 15665927001465599798ULL},
     {0ULL, 5ULL, 17195042692806716983ULL},
     {-0x1.cded718fbfd7fp-1, -0x1.f5887f8cd09c1p+0, 0x1.bcf57f5883049p+0, 0x1.4p+1},
     {7, 1, 5},
     {1, 2, 4, 0, 3, 5, 7, 6}},
    {18446744073709551615ULL,
     {0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03, 0xb0c77a63, 0x3e612043},
     {1128037667460439992ULL, 735055083679663774ULL, 1343266137521395288ULL},
     {0ULL, 0ULL, 5ULL, 822570100ULL, 2657624914398962949ULL},
     {0ULL, 5ULL, 12074595531502207349ULL},
     {0x1.e328553e7ab9ap-1, -0x1.1eb950ae652ep-1, -0x1.80456a7645a2ep-3, 0x1.4p+1},
     {0, 1, 6},
     {1, 2, 5, 6, 4, 3, 0, 7}},
};

void golden_draws() {
  for (const Golden& g : kGolden) {
    std::string seed = std::to_string(g.seed);
    check_sequence(("key " + seed).c_str(), to_vector(lacuna::expand_seed(g.seed)), g.key);
    auto s = lacuna::RandomSource::seeded(g.seed);
    std::vector<uint64_t> u64s;
    for (int i = 0; i < 3; ++i) u64s.push_back(s.draw_u64());
    check_sequence(("u64 " + seed).c_str(), u64s, g.u64);
    std::vector<uint64_t> below;
    for (uint64_t n : {1ULL, 2ULL, 10ULL, 1000000007ULL, 18446744073709551615ULL}) below.push_back(s.draw_below(n));
    check_sequence(("below " + seed).c_str(), below, g.below);
    std::vector<uint64_t> inclusive;
    inclusive.push_back(s.draw_inclusive(0, 0));
    inclusive.push_back(s.draw_inclusive(5, 9));
    inclusive.push_back(s.draw_inclusive(0, UINT64_MAX));
    check_sequence(("inclusive " + seed).c_str(), inclusive, g.inclusive);
    std::vector<double> normals;
    for (int i = 0; i < 3; ++i) normals.push_back(s.draw_normal(0.0, 1.0));
    normals.push_back(s.draw_normal(2.5, 0.0));
    check_sequence(("normal " + seed).c_str(), normals, g.normal);
    check_sequence(("choose " + seed).c_str(), s.choose_distinct(10, 3), g.choose);
    std::vector<uint64_t> list = {0, 1, 2, 3, 4, 5, 6, 7};
    s.shuffle_tail(list, 8);
    check_sequence(("shuffle " + seed).c_str(), list, g.shuffle);
  }
}

void edge_draws() {
  auto s = lacuna::RandomSource::seeded(7);
  CHECK_EQ(s.draw_below(1), 0ULL);
  CHECK_EQ(s.draw_inclusive(3, 3), 3ULL);
  CHECK_EQ(s.draw_normal(-1.25, 0.0), -1.25);
  CHECK_EQ(std::isnan(s.draw_normal(NAN, 1.0)), true);
  bool empty_range_fault = false;
  try {
    s.draw_below(0);
  } catch (const lacuna::InternalFault& f) {
    empty_range_fault = f.message() == "cannot sample empty range";
  }
  CHECK_EQ(empty_range_fault, true);
  // A shuffle of one element draws once and changes nothing; choose_distinct(5, 2) draws three
  // times (bounds 3, 4, 5), leaving the stream where three draws leave it.
  auto a = lacuna::RandomSource::seeded(9);
  auto b = lacuna::RandomSource::seeded(9);
  std::vector<uint64_t> one = {5};
  a.shuffle_tail(one, 1);
  CHECK_EQ(one[0], 5ULL);
  b.draw_u64();  // the shuffle's one draw
  CHECK_EQ(a.draw_u64(), b.draw_u64());
  auto c = lacuna::RandomSource::seeded(11);
  auto d = lacuna::RandomSource::seeded(11);
  c.choose_distinct(5, 2);
  for (uint64_t bound : {3, 4, 5}) d.draw_below(bound);
  CHECK_EQ(c.draw_u64(), d.draw_u64());
  // Unseeded sources differ from each other.
  CHECK_EQ(lacuna::RandomSource::unseeded().draw_u64() != lacuna::RandomSource::unseeded().draw_u64(), true);
}

// Words computed ahead at any position, and seeking, agree with the ordinary draws, across
// batch boundaries; a normal draw rebuilt from peeked words equals draw_normal.
void positions_and_peeking() {
  auto s = lacuna::RandomSource::seeded(5);
  std::vector<uint32_t> drawn;
  for (int i = 0; i < 1000; ++i) drawn.push_back(s.draw_u32());
  CHECK_EQ(s.position(), 1000ULL);
  auto peeker = lacuna::RandomSource::seeded(5);
  peeker.draw_u32();  // peeking does not depend on the source's own position
  for (uint64_t first : {0ULL, 1ULL, 127ULL, 128ULL, 500ULL}) {
    std::vector<uint32_t> ahead(300);
    peeker.peek_words(first, ahead);
    check_sequence("peek", ahead, std::vector<uint32_t>(drawn.begin() + first, drawn.begin() + first + 300));
  }
  peeker.seek(777);
  CHECK_EQ(peeker.draw_u32(), drawn[777]);
  peeker.seek(3);
  CHECK_EQ(peeker.position(), 3ULL);
  CHECK_EQ(peeker.draw_u32(), drawn[3]);

  auto normal = lacuna::RandomSource::seeded(6);
  std::vector<uint32_t> words(4);
  normal.peek_words(normal.position(), words);
  double u1 = lacuna::RandomSource::unit_from_bits(words[0] | (uint64_t{words[1]} << 32));
  double u2 = lacuna::RandomSource::unit_from_bits(words[2] | (uint64_t{words[3]} << 32));
  CHECK_EQ(lacuna::RandomSource::normal_from_units(u1, u2, 1.5, 2.0), normal.draw_normal(1.5, 2.0));
  CHECK_EQ(normal.position(), 4ULL);
}

// Runs of draw_below made at once agree with the draws one by one and leave the stream at the
// same position: short runs read from the block (across block ends), long ones are computed
// ahead in parallel. Bounds just above 2^50 and 2^63 make values that a draw must reject (about
// one in 2^14, and about half), and with them the draws that a long run makes for real.
void runs_of_draws() {
  for (uint64_t n : {20ULL, (1ULL << 50) + 1, (1ULL << 63) + 1}) {
    for (uint64_t length : {1000ULL, 200000ULL}) {
      if (n > (1ULL << 62) && length > 1000) continue;  // a draw for real at every other value
      auto one = lacuna::RandomSource::seeded(n + length);
      auto run = lacuna::RandomSource::seeded(n + length);
      one.draw_u32();  // start with an odd word, so that draws straddle block ends
      run.draw_u32();
      std::vector<uint64_t> expected(length), drawn(length);
      for (auto& x : expected) x = one.draw_below(n);
      run.draw_below_each(n, drawn);
      check_sequence("draw_below_each", drawn, expected);
      CHECK_EQ(run.position(), one.position());
    }
  }
}

// A stream of scripted 64-bit values, for draws whose rejections no seed shows at a small bound:
// for n = 3 the value 0 is rejected (its product's low half 0 lies below (2^64 - 3) mod 3 = 1).
struct ScriptedWords {
  std::vector<uint64_t> values;
  void peek_words(uint64_t first, std::span<uint32_t> out) const {
    for (uint64_t i = 0; i < out.size(); ++i) {
      const uint64_t word = first + i;
      if (word / 2 >= values.size()) lacuna::fault("the script ran out of values");
      const uint64_t value = values[word / 2];
      out[i] = static_cast<uint32_t>(word % 2 == 0 ? value : value >> 32);
    }
  }
};

// draw_below_each_at against draw_below read value by value: rejections alone, in a row, at the
// start, at the ends of the pool's tasks (16384 draws) and of its rounds (2^20), and the words
// the draws took. Starting on an odd word makes each value straddle two scripted ones.
void scripted_rejections() {
  constexpr uint64_t n = 3;
  const uint64_t length = (uint64_t{1} << 20) + 40000;
  ScriptedWords words;
  words.values.resize(length + 64);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (uint64_t& v : words.values) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    v = state | 1;  // never 0: accepted unless scripted below
  }
  for (uint64_t at : {0ULL, 1ULL, 2ULL, 500ULL, 16383ULL, 16384ULL, 16385ULL, 32767ULL, (1ULL << 20) - 1,
                      (1ULL << 20), (1ULL << 20) + 7}) {
    words.values[at] = 0;
  }
  for (uint64_t first : {0ULL, 1ULL}) {
    const uint64_t draws = length - 20;
    std::vector<uint64_t> expected, drawn(draws);
    uint64_t word = first;
    auto value_at = [&](uint64_t w) {
      uint32_t pair[2];
      words.peek_words(w, pair);
      return pair[0] | (uint64_t{pair[1]} << 32);
    };
    while (expected.size() < draws) {
      uint64_t x = value_at(word);
      word += 2;
      while (lacuna::RandomSource::rejects(x, n)) {
        x = value_at(word);
        word += 2;
      }
      expected.push_back(lacuna::RandomSource::below_from(x, n));
    }
    const uint64_t taken = lacuna::draw_below_each_at(words, first, n, drawn);
    check_sequence("draw_below_each_at over scripted rejections", drawn, expected);
    CHECK_EQ(taken, word - first);
  }
  // The first three values are the scripted zeros: 20 draws take 23 values.
  std::vector<uint64_t> few(20);
  CHECK_EQ(lacuna::draw_below_each_at(words, 0, n, few), uint64_t{2 * (20 + 3)});
}

void print_golden() {
  for (uint64_t seed : {0ULL, 1ULL, 42ULL, 18446744073709551615ULL}) {
    std::printf("seed %llu key", static_cast<unsigned long long>(seed));
    for (auto k : lacuna::expand_seed(seed)) std::printf(" 0x%08x", k);
    auto s = lacuna::RandomSource::seeded(seed);
    std::printf("\n u64");
    for (int i = 0; i < 3; ++i) std::printf(" %llu", static_cast<unsigned long long>(s.draw_u64()));
    std::printf("\n below");
    for (uint64_t n : {1ULL, 2ULL, 10ULL, 1000000007ULL, 18446744073709551615ULL})
      std::printf(" %llu", static_cast<unsigned long long>(s.draw_below(n)));
    std::printf("\n inclusive");
    std::printf(" %llu", static_cast<unsigned long long>(s.draw_inclusive(0, 0)));
    std::printf(" %llu", static_cast<unsigned long long>(s.draw_inclusive(5, 9)));
    std::printf(" %llu", static_cast<unsigned long long>(s.draw_inclusive(0, UINT64_MAX)));
    std::printf("\n normal");
    for (int i = 0; i < 3; ++i) std::printf(" %a", s.draw_normal(0.0, 1.0));
    std::printf(" %a", s.draw_normal(2.5, 0.0));
    std::printf("\n choose");
    for (auto v : s.choose_distinct(10, 3)) std::printf(" %llu", static_cast<unsigned long long>(v));
    std::printf("\n shuffle");
    std::vector<uint64_t> list = {0, 1, 2, 3, 4, 5, 6, 7};
    s.shuffle_tail(list, 8);
    for (auto v : list) std::printf(" %llu", static_cast<unsigned long long>(v));
    std::printf("\n");
  }
}

}  // namespace

// tests/native/polling_test.cpp: its checks and failures.
std::pair<int, int> polling_units();

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--print-golden") {
    print_golden();
    return 0;
  }
  chacha20_test_vector();
  golden_draws();
  edge_draws();
  positions_and_peeking();
  runs_of_draws();
  scripted_rejections();
  const auto [polling_checks, polling_failures] = polling_units();
  checks += polling_checks;
  failures += polling_failures;
  std::printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
