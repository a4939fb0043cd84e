// Phoneme table and name lookup.
#include "speech/phonemes.h"

namespace q7 {

namespace {
// Short name for an empty slot, so the table's rows line up.
constexpr uint8_t kX = kNoElement;
// Setting this bit makes ASCII letters lower case and lets no other byte equal a letter.
constexpr char kCaseBit = 0x20;
}  // namespace

// Each slot indexes the element table; the pause entry plays element 18, kPauseElement, and
// phonemes may share elements, as ax and ix both play 0.
const PhonemeEntry phonemeTable[kPhonemeCount] = {
    {"sil", {50, kX, kX, kX}},  // 0
    {"ng", {38, kX, kX, kX}},   // 1
    {"th", {57, kX, kX, kX}},   // 2
    {"sh", {55, kX, kX, kX}},   // 3
    {"dh", {12, 51, 13, kX}},   // 4
    {"zh", {67, 51, 67, kX}},   // 5
    {"ch", {9, 10, kX, kX}},    // 6
    {"ih", {25, kX, kX, kX}},   // 7
    {"eh", {16, kX, kX, kX}},   // 8
    {"ae", {1, kX, kX, kX}},    // 9
    {"ah", {60, kX, kX, kX}},   // 10
    {"oh", {39, kX, kX, kX}},   // 11
    {"uh", {42, kX, kX, kX}},   // 12
    {"ax", {0, kX, kX, kX}},    // 13
    {"iy", {17, kX, kX, kX}},   // 14
    {"er", {19, kX, kX, kX}},   // 15
    {"aa", {4, kX, kX, kX}},    // 16
    {"ao", {5, kX, kX, kX}},    // 17
    {"uw", {61, kX, kX, kX}},   // 18
    {"ey", {2, 25, kX, kX}},    // 19
    {"ay", {28, 25, kX, kX}},   // 20
    {"oy", {41, 25, kX, kX}},   // 21
    {"aw", {45, 46, kX, kX}},   // 22
    {"ow", {40, 46, kX, kX}},   // 23
    {"ia", {26, 27, kX, kX}},   // 24
    {"ea", {3, 27, kX, kX}},    // 25
    {"ua", {43, 27, kX, kX}},   // 26
    {"ll", {35, kX, kX, kX}},   // 27
    {"wh", {63, kX, kX, kX}},   // 28
    {"ix", {0, kX, kX, kX}},    // 29
    {"el", {34, kX, kX, kX}},   // 30
    {"rx", {53, kX, kX, kX}},   // 31
    {"h", {24, kX, kX, kX}},    // 32
    {"p", {47, 48, 49, kX}},    // 33
    {"t", {56, 58, 59, kX}},    // 34
    {"k", {31, 32, 33, kX}},    // 35
    {"b", {6, 7, 8, kX}},       // 36
    {"d", {11, 14, 15, kX}},    // 37
    {"g", {21, 22, 23, kX}},    // 38
    {"m", {36, kX, kX, kX}},    // 39
    {"n", {37, kX, kX, kX}},    // 40
    {"f", {20, kX, kX, kX}},    // 41
    {"s", {54, kX, kX, kX}},    // 42
    {"v", {62, 51, 62, kX}},    // 43
    {"z", {66, 51, 68, kX}},    // 44
    {"l", {34, kX, kX, kX}},    // 45
    {"r", {52, kX, kX, kX}},    // 46
    {"w", {63, kX, kX, kX}},    // 47
    {"q", {51, kX, kX, kX}},    // 48
    {"y", {65, kX, kX, kX}},    // 49
    {"j", {29, 30, 51, 30}},    // 50
    {" ", {18, kX, kX, kX}},    // 51: the pause, never looked up
};

// Both bytes are ORed with kCaseBit before comparing, so text "SHe" matches name "sh" and gives 2;
// an empty name gives 0, which the lookup treats as no match.
int32_t matchName(const char* name, const char* text) {
  int32_t n = 0;
  for (; name[n] != '\0'; ++n) {
    // The text's NUL is tested before its byte is compared, so a text shorter than the name stops
    // here and nothing past the NUL is read.
    if (text[n] == '\0') return 0;
    if ((name[n] | kCaseBit) != (text[n] | kCaseBit)) return 0;
  }
  return n;
}

int32_t lookupPhoneme(const char* text, int32_t* length) {
  // Entries are tried in table order and the first hit wins: for "shah", "sh" at entry 3 matches
  // before "s" at 42, giving length 2.
  for (int32_t entry = 0; entry < kNamedPhonemes; ++entry) {
    const int32_t n = matchName(phonemeTable[entry].name, text);
    if (n > 0) {
      *length = n;
      return entry;
    }
  }
  *length = text[0] == '\0' ? 0 : 1;
  return kPauseEntry;
}

}  // namespace q7
