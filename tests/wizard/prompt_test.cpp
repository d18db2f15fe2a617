// The prompt: questions with defaults, refused answers with their hints, the
// end of input, and a stop that ends a question waiting for its line.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wizard/helpers.h"
#include "wizard/prompt.h"

namespace korvane::wizard {
namespace {

using namespace std::chrono_literals;

// Declaration order matters here: in and out are built before p, so the Prompt gets a live read
// end and a live FILE*. It is also torn down first, before the pipe is closed and the buffer
// freed.
struct Dialogue {
  Input in;
  Output out;
  Prompt p;
  // With closed false the pipe's writer stays open, so a read past the given text waits, as on a
  // terminal, instead of seeing the end of input.
  explicit Dialogue(std::string_view input, bool closed = true) : in(input, closed), p(newPrompt(in.fd(), out.file())) {}
};

// Trace: the empty line takes the default 200, "  250  " is trimmed to 250, and "-1" is refused
// with a hint and asked again before "7" is taken.
TEST(PromptTest, NumberTakesTheDefaultTrimsAndAsksAgainAfterAHint) {
  Dialogue d("\n  250  \n-1\n7\n");
  EXPECT_EQ(d.p.number("Dauerrate lesen (MB/s)", 200), 200);
  EXPECT_EQ(d.p.number("Dauerrate lesen (MB/s)", 200), 250);
  EXPECT_EQ(d.p.number("Dauerrate lesen (MB/s)", 200), 7);
  // No prompt is followed by a line end, because piped answers are not echoed. Only a hint ends
  // its line, and it stands two spaces after the prompt's ": ".
  EXPECT_EQ(d.out.Text(),
            "Dauerrate lesen (MB/s) [200]: "
            "Dauerrate lesen (MB/s) [200]: "
            "Dauerrate lesen (MB/s) [200]:   bitte eine ganze zahl ab 0\n"
            "Dauerrate lesen (MB/s) [200]: ");
}

// The input is closed and empty, so each question ends at once. Its printed form is checked: an
// empty default has no brackets, yesNo capitalises its default letter, and mode lists
// off/report/enforce unless choices are given.
TEST(PromptTest, QuestionForms) {
  Dialogue d("");
  d.p.ask("  Empfänger", "");
  d.p.yesNo("Bericht einschalten?", false);
  d.p.yesNo("Abgestürzte Dienste wieder hochholen?", true);
  d.p.mode("IO-Begrenzung aus den Profilen", "enforce");
  d.p.mode("Art", "b", {"a", "b"});
  d.p.duration("  Abstand", std::chrono::hours(168));
  d.p.vmids("Nummern (leer = alle sollen gemeldet werden)", {});
  d.p.vmids("Nummern", {105, 101});
  EXPECT_EQ(d.out.Text(),
            "  Empfänger: \n"
            "Bericht einschalten? (j/N): \n"
            "Abgestürzte Dienste wieder hochholen? (J/n): \n"
            "IO-Begrenzung aus den Profilen (off/report/enforce) [enforce]: \n"
            "Art (a/b) [b]: \n"
            "  Abstand [168h]: \n"
            "Nummern (leer = alle sollen gemeldet werden): \n"
            "Nummern [105, 101]: \n");
}

// At the end of input each question writes a line end after its prompt and returns its default.
// After that, eof() reports true.
TEST(PromptTest, ClosedInputGivesEveryDefault) {
  Dialogue d("");
  EXPECT_EQ(d.p.ask("Mailserver als host:port (leer = keiner)", ""), "");
  EXPECT_EQ(d.p.ask("Name", "pve1"), "pve1");
  EXPECT_TRUE(d.p.yesNo("J?", true));
  EXPECT_FALSE(d.p.yesNo("N?", false));
  EXPECT_EQ(d.p.number("Zahl", 3), 3);
  EXPECT_EQ(d.p.mode("Modus", "report"), "report");
  EXPECT_EQ(d.p.duration("Abstand", 45s), 45s);
  // The prompt shows "7, 3" in the order given, but the returned list comes back sorted.
  EXPECT_EQ(d.p.vmids("Nummern", {7, 3}), (std::vector<int64_t>{3, 7}));  // the default parsed
  EXPECT_TRUE(d.p.eof());
  EXPECT_EQ(d.out.Text(),
            "Mailserver als host:port (leer = keiner): \nName [pve1]: \nJ? (J/n): \nN? (j/N): \nZahl [3]: \n"
            "Modus (off/report/enforce) [report]: \nAbstand [45s]: \nNummern [7, 3]: \n");
}

TEST(PromptTest, InputEndingAfterARefusedAnswerEndsTheQuestionWithTheDefault) {
  Dialogue d("jein\n");
  // "jein" is refused with a hint and asked again. The input then ends, so the default true is
  // taken.
  EXPECT_TRUE(d.p.yesNo("Weiter?", true));
  EXPECT_EQ(d.out.Text(), "Weiter? (J/n):   bitte j oder n\nWeiter? (J/n): \n");
  // a default that its own parser refuses still ends the question
  Dialogue refused("");
  // The mode parser refuses "Enforce", yet it is returned. The hint comes after the line end that
  // the end of input writes, and there is no second prompt.
  EXPECT_EQ(refused.p.mode("Modus", "Enforce"), "Enforce");
  EXPECT_EQ(refused.out.Text(), "Modus (off/report/enforce) [Enforce]: \n  bitte off, report, enforce\n");
}

// "\r\n" counts as one line end, since B gets "nein" and not an empty line. The last "  42" has no
// line end, yet it is still an answer.
TEST(PromptTest, LinesEndInLineFeedsOrCarriageReturnsAndTheLastNeedsNone) {
  Dialogue d("ja\r\nnein\r\n  42");
  EXPECT_TRUE(d.p.yesNo("A", false));
  EXPECT_FALSE(d.p.yesNo("B", true));
  EXPECT_EQ(d.p.number("C", 1), 42);
  // The final answer has been taken but the end of input has not been read yet. Only D's read
  // finds nothing, which gives the default 5 and sets eof.
  EXPECT_FALSE(d.p.eof());
  EXPECT_EQ(d.p.number("D", 5), 5);
  EXPECT_TRUE(d.p.eof());
}

// An answer over the limit is a refused answer like any other: a hint and
// the question again. Only the end of input takes the defaults.
TEST(PromptTest, AnOverlongLineIsRefusedAndAskedAgain) {
  const std::string overlong(LineReader::kMaxLineBytes + 10, '1');
  // Trace: A takes 7. B reads the overlong line, refuses it and asks again for 8. C reads the
  // final overlong line, which has no line end, refuses it, and then meets the end of input.
  Dialogue d("7\n" + overlong + "\n8\n" + overlong);
  EXPECT_EQ(d.p.number("A", 1), 7);
  EXPECT_EQ(d.p.number("B", 2), 8);
  // The last overlong line is still unread here, so the input has not ended yet.
  EXPECT_FALSE(d.p.eof());
  EXPECT_EQ(d.p.number("C", 3), 3);  // refused, then the input ends
  EXPECT_TRUE(d.p.eof());
  // The overlong line is not echoed: each hint follows directly on the prompt that read it.
  EXPECT_EQ(d.out.Text(),
            "A [1]: B [2]:   bitte eine kürzere antwort (höchstens 64 KiB)\n"
            "B [2]: C [3]:   bitte eine kürzere antwort (höchstens 64 KiB)\n"
            "C [3]: \n");
  // a line of exactly the limit is still an answer
  Dialogue fits(std::string(LineReader::kMaxLineBytes, 'x') + "\n");
  // This is the boundary: a line of exactly kMaxLineBytes is returned whole.
  EXPECT_EQ(fits.p.ask("D", "").size(), LineReader::kMaxLineBytes);
}

// What no question takes is refused with a hint and asked again, whatever
// the question; a tab inside an answer is fine.
TEST(PromptTest, ControlCharactersAndInvalidUtf8AreRefused) {
  // The cases cover C0 controls, an escape sequence, DEL, a UTF-8-encoded C1 control, and a
  // carriage return inside the text. They also cover invalid UTF-8: a stray byte, a cut-off
  // sequence, an overlong form and a surrogate.
  const std::pair<std::string, std::string> refused[] = {
      {"ops\x01@example.com", "bitte ohne steuerzeichen"},
      {"ops@example.com\x1b]0;x\x07", "bitte ohne steuerzeichen"},
      {"ops\x7f@example.com", "bitte ohne steuerzeichen"},
      {"ops\xc2\x85@example.com", "bitte ohne steuerzeichen"},  // C1: NEL
      {"ops\r@example.com", "bitte ohne steuerzeichen"},
      {"ops\xff@example.com", "bitte nur gültiges utf-8"},
      {"ops@\xc3", "bitte nur gültiges utf-8"},          // cut off
      {"ops@\xc0\xaf", "bitte nur gültiges utf-8"},      // overlong form
      {"ops@\xed\xa0\x80", "bitte nur gültiges utf-8"},  // surrogate
  };
  for (const auto& [answer, hint] : refused) {
    // Each refused answer is followed by a valid one that holds a tab and umlauts. That answer
    // must come back unchanged after exactly one hint and one re-ask.
    Dialogue d(answer + "\nmäx\tmüller@example.com\n");
    EXPECT_EQ(d.p.ask("Empfänger", ""), "mäx\tmüller@example.com") << answer;
    EXPECT_EQ(d.out.Text(), "Empfänger:   " + hint + "\nEmpfänger: ") << answer;
  }
}

// A question waiting for a line ends at once when stop is requested: it
// takes its default, and nothing more is asked or shown after it.
TEST(PromptTest, StopEndsAWaitingQuestionAndSilencesTheRest) {
  // The pipe is left open, so after "250" the next read blocks until stop is requested.
  Dialogue d("250\n", /*closed=*/false);
  // stop is declared before ctrlC, so it outlives the thread, which captures it by reference.
  std::stop_source stop;
  d.p.stopOn(stop.get_token());
  EXPECT_EQ(d.p.number("A", 1), 250);
  // After 50ms the thread requests stop while B is blocked in its read. The jthread joins when the
  // test ends.
  std::jthread ctrlC([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  // The stop makes B return its default 2 and marks the input as ended.
  EXPECT_EQ(d.p.number("B", 2), 2);
  EXPECT_TRUE(d.p.eof());
  d.p.say("danach");
  EXPECT_TRUE(d.p.yesNo("C", true));
  // Only B's line end follows the stop. say and C write nothing, and C still returns its default
  // true.
  EXPECT_EQ(d.out.Text(), "A [1]: B [2]: \n");
}

// Holds an answer and what parsing it should give. hint is not read by YesNoAnswers.
struct ParseCase {
  std::string answer;
  bool accepted;
  std::string hint;
};

// parseYesNo accepts j/ja/y/yes as true and n/nein/no as false, in any case. An empty answer gives
// the default passed in, false here.
TEST(PromptTest, YesNoAnswers) {
  const ParseCase cases[] = {
      {"j", true, ""}, {"JA", true, ""},   {"Yes", true, ""}, {"y", true, ""},
      {"N", false, ""}, {"nein", false, ""}, {"no", false, ""}, {"", false, ""},
  };
  for (const auto& c : cases) {
    auto got = parseYesNo(c.answer, false);
    ASSERT_TRUE(got) << c.answer;
    EXPECT_EQ(*got, c.accepted) << c.answer;
  }
  EXPECT_TRUE(*parseYesNo("", true));
  // These answers are refused even when a default exists.
  for (const std::string refused : {"jein", "ok", "1", "nee"}) {
    auto got = parseYesNo(refused, true);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().Message(), "bitte j oder n");
  }
}

// A single leading "+" is accepted, and "-0" gives 0. INT64_MAX is accepted, but one more is
// refused as overflow. Every refusal shares one hint.
TEST(PromptTest, NumbersAreWholeAndNotNegative) {
  const std::pair<std::string, int64_t> accepted[] = {{"0", 0}, {"+7", 7}, {"-0", 0}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [answer, want] : accepted) {
    auto got = parseNumber(answer);
    ASSERT_TRUE(got) << answer;
    EXPECT_EQ(*got, want);
  }
  for (const std::string refused : {"-1", "1.5", "12a", "", "+", "--1", "+-1", "9223372036854775808", "1 2"}) {
    auto got = parseNumber(refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().Message(), "bitte eine ganze zahl ab 0");
  }
}

// A bare "0" is accepted without a unit, while "30" is refused. Signs and unknown units are
// refused.
TEST(PromptTest, SpansNeedAUnitAndNoSign) {
  const std::pair<std::string, base::Duration> accepted[] = {{"0", 0s}, {"90s", 90s}, {"1h30m", 90min}, {"0s", 0s}};
  for (const auto& [answer, want] : accepted) {
    auto got = parseSpan(answer);
    ASSERT_TRUE(got) << answer;
    EXPECT_EQ(*got, want);
  }
  for (const std::string refused : {"30", "-5s", "5x", "h"}) {
    auto got = parseSpan(refused);
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error().Message(), "bitte eine zeitspanne wie \"30s\" oder \"168h\"");
  }
}

// Commas, spaces or both separate the numbers, and empty pieces are skipped. A lone "-" means an
// empty list. Duplicates and negatives are kept, and the result is sorted.
TEST(PromptTest, GuestNumbersAreSortedAndKeptAsGiven) {
  const std::pair<std::string, std::vector<int64_t>> accepted[] = {
      {"105, 101 103", {101, 103, 105}},
      {"-", {}},
      {"", {}},
      {"7,,7 , -3", {-3, 7, 7}},
  };
  for (const auto& [answer, want] : accepted) {
    auto got = parseVMIDs(answer);
    ASSERT_TRUE(got) << answer;
    EXPECT_EQ(*got, want) << answer;
  }
  // The hint quotes the token that failed. A "-" between numbers is a token of its own and is
  // refused.
  const std::pair<std::string, std::string> refused[] = {
      {"10x", "\"10x\" ist keine gastnummer"},
      {"101 - 103", "\"-\" ist keine gastnummer"},
      {"1.5", "\"1.5\" ist keine gastnummer"},
  };
  for (const auto& [answer, hint] : refused) {
    auto got = parseVMIDs(answer);
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error().Message(), hint);
  }
}

TEST(PromptTest, TextHelpers) {
  // The numbers are joined with ", " in the order given, and an empty list gives an empty string.
  EXPECT_EQ(joinVMIDs({101, 103, 105}), "101, 103, 105");
  EXPECT_EQ(joinVMIDs({}), "");
}

}  // namespace
}  // namespace korvane::wizard
