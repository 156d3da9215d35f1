// WPCONV as a user runs it: SmartWriter documents in, wrapped DOS text out.
#include "convert.h"
#include "inprocess.h"
#include "rewrite.h"
#include "wpconv.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace eos {
namespace {

using namespace std::string_literals;
using testing::convertText;

const std::string kDone = "Processing...\nComplete.\n";

// A header of length 4 (the shortest) with the given margins.
std::string doc(int left, int right, const std::string& text) {
  return "\x04\x00\x01\x00\x00"s + static_cast<char>(left) + static_cast<char>(right) + text;
}

std::string repeated(const std::string& piece, int times) {
  std::string s;
  for (int k = 0; k < times; ++k)
    s += piece;
  return s;
}

struct WpCase {
  const char* what;
  std::string in;
  int status;
  std::string out;
  std::string result; // the file afterwards; a refused file stays as it was
};

TEST(Wpconv, WrapsAndChecksHeadersAsTheTableSays) {
  const std::string x254(254, 'x');
  const std::string refusedDoc = doc(5, 4, "hi\r");
  const std::string tooWide = doc(0, 254, "hi\r");
  const std::string bothHigh = doc(255, 255, "hi\r");
  const std::string shortHeader = "\x0a\x00\x01\x00\x00\x00\x14" "abc"s;
  const WpCase cases[] = {
      // The worked examples.
      {"break after the last space", doc(0, 9, "hello world foo\r"), 0, kDone, "hello \r\nworld foo\r\n"},
      {"no space", doc(0, 4, "abcdefgh\r"), 0, kDone, "abcde\r\nfgh\r\n"},
      {"long word fills lines", doc(0, 4, "abcdefghijkl\r"), 0, kDone, "abcde\r\nfghij\r\nkl\r\n"},
      {"space at the right margin", doc(0, 4, "abcd efg\r"), 0, kDone, "abcd \r\nefg\r\n"},
      {"space just past the margin", doc(0, 4, "abcde fg\r"), 0, kDone, "abcde \r\nfg\r\n"},
      {"second space starts the line", doc(0, 4, "abcde  fg\r"), 0, kDone, "abcde \r\n fg\r\n"},
      {"left margin", doc(2, 9, "hello world\r"), 0, kDone, "  hello \r\n  world\r\n"},
      {"empty line has the margin", doc(2, 9, "\r"), 0, kDone, "  \r\n"},
      {"equal margins", doc(3, 3, "x y\r"), 0, kDone, "   x \r\n   y\r\n"},
      {"form feed", doc(0, 20, "one\ftwo\r"), 0, kDone, "one\r\ntwo\r\n"},
      {"bit 7 cleared", doc(0, 20, "\xc1\xc2\x8d\x58\x0d"), 0, kDone, "AB\r\nX\r\n"},
      {"control codes dropped", doc(0, 20, "a\tb\nc\r"), 0, kDone, "abc\r\n"},
      {"FF and DEL", doc(0, 20, "\xff\x7f\x0d"), 0, kDone, "\x7f\x7f\r\n"},
      {"unended tail lost", doc(0, 20, "tail"), 0, kDone, ""},
      // Wrapping at the edges of the line buffer and of the margins.
      {"margins 10 and 10", doc(10, 10, "abc\r"), 0, kDone,
       "          a\r\n          b\r\n          c\r\n"},
      {"margins 0 and 0", doc(0, 0, "ab\r"), 0, kDone, "a\r\nb\r\n"},
      {"A0 is a space", doc(0, 4, "abcd\xa0" "efg\r"), 0, kDone, "abcd \r\nefg\r\n"},
      {"8C ends a line, NUL dropped", doc(0, 20, "a\x8c"s + '\0' + "b\r"), 0, kDone, "a\r\nb\r\n"},
      {"widest margin, no space", doc(0, 253, std::string(300, 'x') + "\r"), 0, kDone,
       x254 + "\r\n" + std::string(46, 'x') + "\r\n"},
      {"widest margin, space past it", doc(0, 253, x254 + " y\r"), 0, kDone, x254 + " \r\ny\r\n"},
      {"text after a break, then tail", doc(0, 4, "abcdefg"), 0, kDone, "abcde\r\n"},
      // The most written for each byte read, over several buffers' worth.
      {"widest margins, a line for each byte", doc(253, 253, std::string(1500, '\r') + std::string(1500, 'x') + "\r"),
       0, kDone, repeated(std::string(253, ' ') + "\r\n", 1500) + repeated(std::string(253, ' ') + "x\r\n", 1500)},
      // Header lengths: the text starts at 3 + H, or at 7 for H of 4 or less.
      {"H = 10", "\x0a\x00\x01\x00\x00\x00\x14\xff\xff\xff\r\nZ"s + "hi\r", 0, kDone, "hi\r\n"},
      {"H = 5", "\x05\x00\x01\x00\x00\x00\x14Z"s + "hi\r", 0, kDone, "hi\r\n"},
      {"H = 4", "\x04\x00\x01\x00\x00\x00\x14hi\r"s, 0, kDone, "hi\r\n"},
      {"H = 0", "\x00\x00\x01\x00\x00\x00\x14hi\r"s, 0, kDone, "hi\r\n"},
      {"H = -1", "\xff\xff\x01\x00\x00\x00\x14hi\r"s, 0, kDone, "hi\r\n"},
      {"H = -32768", "\x00\x80\x01\x00\x00\x00\x14hi\r"s, 0, kDone, "hi\r\n"},
      {"H = 256", "\x00\x01\x01\x00\x00\x00\x14"s + std::string(252, '\r') + "hi\r", 0, kDone, "hi\r\n"},
      {"seven bytes, no text", "\x04\x00\x01\x00\x00\x00\x14"s, 0, kDone, ""},
      // Refused headers: nothing is created and the file stays as it was.
      {"empty file", "", 1, "Not a SmartWriter file!\n", ""},
      {"one byte", "\x04", 1, "Not a SmartWriter file!\n", "\x04"},
      {"two bytes", "\x04\x00"s, 1, "Not a SmartWriter file!\n", "\x04\x00"s},
      {"offset 2 not 1", "\x04\x00\x02\x00\x00\x00\x14hi\r"s, 1, "Not a SmartWriter file!\n",
       "\x04\x00\x02\x00\x00\x00\x14hi\r"s},
      {"ends at offset 3", "\x04\x00\x01"s, 1, "Error reading SmartWriter file\n", "\x04\x00\x01"s},
      {"ends at offset 6", "\x04\x00\x01\x00\x00\x00"s, 1, "Error reading SmartWriter file\n",
       "\x04\x00\x01\x00\x00\x00"s},
      {"header past the end", shortHeader, 1, "Error reading SmartWriter file\n", shortHeader},
      {"left above right", refusedDoc, 1, "Unsupported margins: left 5, right 4\n", refusedDoc},
      {"right above 253", tooWide, 1, "Unsupported margins: left 0, right 254\n", tooWide},
      {"both 255", bothHigh, 1, "Unsupported margins: left 255, right 255\n", bothHigh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = convertText("WPCONV", c.in);
    EXPECT_EQ(r.run.status, c.status);
    EXPECT_EQ(r.run.out, c.out);
    EXPECT_EQ(r.run.err, "");
    EXPECT_EQ(r.content, c.result);
    EXPECT_EQ(r.files, std::vector<std::string>{"doc.txt"});
  }
}

// The conversion one byte at a time, exactly as its steps are written: the
// reference for WPCONV, which takes plain characters several at a time.
std::string wrapByteByByte(int left, int right, const std::string& text) {
  std::string out;
  char line[256];
  int curPosition = 0, lastSpace = 0;
  const auto startNewLine = [&] {
    std::memset(line, 0, 255);
    line[255] = '\0';
    for (curPosition = 0; curPosition < left; ++curPosition)
      line[curPosition] = ' ';
    lastSpace = right;
  };
  startNewLine();
  for (const char byte : text) {
    const char inChar = static_cast<char>(byte & 0x7F);
    if (inChar == '\r' || inChar == '\f') {
      out += line;
      out += "\r\n";
      startNewLine();
    } else if (inChar >= 0x20) {
      if (inChar == ' ')
        lastSpace = curPosition;
      line[curPosition] = inChar;
      if (curPosition > right) {
        const std::string carried(line + lastSpace + 1);
        line[lastSpace + 1] = '\0';
        out += line;
        out += "\r\n";
        startNewLine();
        for (const char c : carried)
          line[curPosition++] = c;
      } else {
        ++curPosition;
      }
    }
  }
  return out;
}

TEST(Wpconv, AgreesWithTheByteByByteConversion) {
  // Text of words, runs of spaces, line ends, form feeds, other control codes
  // and bytes with bit 7 set, long enough to cross the program's read chunks,
  // under margins from the narrowest to the widest.
  std::mt19937 random(7);
  const std::string pieces[] = {"a", "word", "longerword", "x", " ", " ", "  ", "\r", "\f", "\n", "\t",
                                std::string(1, '\0'), "\xa0", "\x8d", "\xe1\xf2", "\xff", "\x1a",
                                std::string(40, 'w'), std::string(300, 'z')};
  std::string text;
  while (text.size() < 300000)
    text += pieces[random() % std::size(pieces)];
  const std::pair<int, int> margins[] = {{0, 79}, {5, 60}, {0, 7}, {3, 3}, {10, 10}, {0, 0},
                                         {0, 253}, {240, 253}, {200, 250}, {247, 248}};
  for (const auto& [left, right] : margins) {
    SCOPED_TRACE(::testing::Message() << "margins " << left << " and " << right);
    const auto r = convertText("WPCONV", doc(left, right, text));
    EXPECT_EQ(r.run.out, kDone);
    EXPECT_TRUE(r.content == wrapByteByByte(left, right, text)) << "output differs";
  }
}

// A document with the given header length (its bytes after offset 6 are
// filler) and margins.
std::string doc(int16_t headerSize, int left, int right, const std::string& filler, const std::string& text) {
  const auto h = static_cast<uint16_t>(headerSize);
  std::string d{static_cast<char>(h & 0xFF), static_cast<char>(h >> 8), '\x01', '\0', '\0', static_cast<char>(left),
                static_cast<char>(right)};
  for (int count = 4; count < headerSize; ++count)
    d += filler[static_cast<size_t>(count) % filler.size()];
  return d + text;
}

struct Generated {
  int left, right;
  int16_t headerSize;
  std::string text; // after the header
  std::string doc;
};

// Documents of every kind of text under margins of every width and header
// lengths of every sign: words short and long, words longer than a line,
// runs of spaces, line ends, form feeds, dropped codes in ones and twos,
// bytes with bit 7 set, text with no space or no line end at all. Under a
// wide left margin a document is converted in many runs; some are long
// enough for that under any margin.
std::vector<Generated> generatedDocuments() {
  std::mt19937 random(1984);
  const auto pick = [&](int low, int high) { return low + static_cast<int>(random() % unsigned(high - low + 1)); };
  const auto word = [&](int length) {
    std::string w;
    for (int k = 0; k < length; ++k)
      w += static_cast<char>(pick(0x21, 0x7E) | (random() % 8 == 0 ? 0x80 : 0));
    return w;
  };
  const std::string codes[] = {"\r", "\f", "\n", "\r\n", "\t", std::string(1, '\0'), "\x8d", "\x8c", "\x8a",
                               "\x1a\n", "\n\n", "\x80", "\x9f\r"};
  const std::string spaces[] = {" ", " ", " ", "  ", "\xa0", "    "};
  const std::pair<int, int> fixed[] = {{0, 0},   {0, 1},     {0, 79},    {5, 60},    {3, 3},    {10, 10},
                                       {0, 253}, {253, 253}, {240, 253}, {100, 253}, {14, 15},  {15, 16},
                                       {16, 17}, {17, 40},   {31, 33},   {0, 15},    {0, 16},   {1, 17}};
  const int16_t headerSizes[] = {4, 0, -1, -32768, 5, 10, 256, 300};
  std::vector<Generated> docs;
  for (int k = 0; k < 150; ++k) {
    const auto [left, right] = k < static_cast<int>(std::size(fixed)) ? fixed[k] : [&] {
      const int r = pick(0, 253);
      return std::pair{pick(0, r), r};
    }();
    const int kind = k % 5; // 0 words, 1 long words, 2 no spaces, 3 no line ends, 4 dense codes
    const size_t size = k % 15 == 14 ? 60000 + random() % 100000 : random() % 3000;
    std::string text;
    while (text.size() < size) {
      const int roll = pick(0, 99);
      if (kind == 4 && roll < 40)
        text += codes[random() % std::size(codes)];
      else if (kind != 3 && roll < 8)
        text += codes[random() % 4];
      else if (kind != 2 && roll < 45)
        text += spaces[random() % std::size(spaces)];
      else if (kind == 1 && roll < 55)
        text += word(pick(right - left, right + 300));
      else
        text += word(pick(1, kind == 1 ? 40 : 12));
    }
    const int16_t headerSize = headerSizes[random() % std::size(headerSizes)];
    docs.push_back({left, right, headerSize, text, doc(headerSize, left, right, "\xff\r\n\x01" + word(5), text)});
  }
  return docs;
}

::testing::Message describe(size_t k, const Generated& g) {
  return ::testing::Message() << "document " << k << ": margins " << g.left << " and " << g.right << ", header "
                              << g.headerSize << ", " << g.text.size() << " bytes of text";
}

TEST(Wpconv, AgreesWithTheByteByByteConversionOnGeneratedDocuments) {
  const auto docs = generatedDocuments();
  for (size_t k = 0; k < docs.size(); ++k) {
    SCOPED_TRACE(describe(k, docs[k]));
    const auto r = convertText("WPCONV", docs[k].doc);
    EXPECT_EQ(r.run.out, kDone);
    EXPECT_TRUE(r.content == wrapByteByByte(docs[k].left, docs[k].right, docs[k].text)) << "output differs";
  }
}

TEST(Wpconv, TakesNoBytesPastTheLastReadWhenItIsShort) {
  // The last read of a source brings fewer bytes than a vector holds, with
  // the text of the read before behind them in the buffer, and the line they
  // end is one that those bytes would break: they must not be taken.
  for (const size_t lastRead : {1, 3, 9, 15}) {
    for (const size_t tail : {66, 75, 79}) {
      SCOPED_TRACE(::testing::Message() << "last read " << lastRead << ", unfinished line " << tail);
      const size_t size = 2 * rewrite::kChunk + lastRead - 7;
      const size_t lines = (size - tail - 1) / 80;
      const std::string text = std::string((size - tail - 1) % 80, 'x') + "\r" +
                               repeated(std::string(79, 'x') + "\r", static_cast<int>(lines)) + std::string(tail, 'y');
      ASSERT_EQ(text.size(), size);
      const auto r = convertText("WPCONV", doc(0, 79, text));
      EXPECT_EQ(r.run.out, kDone);
      EXPECT_TRUE(r.content == wrapByteByByte(0, 79, text)) << "output differs";
    }
  }
}

// The program takes the widest vector instructions that the processor has;
// each other set that it has must convert alike.
TEST(Wpconv, EveryKernelThatRunsHereAgreesWithTheByteByByteConversion) {
  using wpconv::Kernels;
  const std::pair<Kernels, int (*)(int, char**)> kernels[] = {
      {Kernels::portable, [](int argc, char** argv) { return wpconv::mainWith(Kernels::portable, argc, argv); }},
      {Kernels::avx512, [](int argc, char** argv) { return wpconv::mainWith(Kernels::avx512, argc, argv); }},
  };
  const auto docs = generatedDocuments();
  testing::MemoryDrive drive;
  testing::TempDir dir;
  const std::string name = dir / "doc.txt";
  for (const auto& [which, main] : kernels) {
    if (!wpconv::runsHere(which))
      continue;
    SCOPED_TRACE(::testing::Message() << "kernels " << static_cast<int>(which));
    for (size_t k = 0; k < docs.size(); ++k) {
      SCOPED_TRACE(describe(k, docs[k]));
      testing::writeText(name, docs[k].doc);
      const auto r = testing::runInProcess(main, drive, {"WPCONV", name});
      EXPECT_EQ(r.out, kDone);
      EXPECT_TRUE(testing::readText(name) == wrapByteByByte(docs[k].left, docs[k].right, docs[k].text))
          << "output differs";
    }
  }
}

} // namespace
} // namespace eos
