// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>

#include "engine/failure.h"
#include "engine/translate.h"

namespace quarvel {
namespace {

// What the window shows (the message) and what the command line adds (the reason): opening
// and creating keep their reason apart, every other failure says it.
TEST(FailureTest, EachFailureIsWordedOnceWithItsCause) {
  // Open and Create rows expect the cause in `reason`, while the Write, Merge, Split and
  // ReadNumber rows expect an empty `reason`. The last row checks that `As` carries the error
  // number over: EFBIG raised while writing "g" becomes a Create failure of "h", so its text moves
  // out of the message and into the reason.
  const struct {
    Failure failure;
    const char* message;
    // Use "" and not null for a row without a separate reason, because the loop dereferences this
    // pointer to choose the expected text.
    const char* reason;
  } cases[] = {
      {Failure(Action::Open, "a", ENOENT), "Unable to open file \"a\"",
       "No such file or directory"},
      {Failure(Action::Create, "b", ELOOP), "Unable to create file \"b\"", "it is a symbolic link"},
      {Failure(Action::Create, "b", Problem::Locked), "Unable to create file \"b\"",
       "locked by another program"},
      {Failure(Action::Write, "c", ENOSPC), "Unable to write file \"c\": No space left on device",
       ""},
      {Failure(Action::Merge, "d._1", Problem::PartMissing, {"d._2", "d._3"}),
       "Unable to merge file \"d._1\": part \"d._2\" is missing, but \"d._3\" exists", ""},
      {Failure(Action::Merge, "e._1", Problem::SplitUnfinished, {"", "e._incomplete"}),
       "Unable to merge file \"e._1\": the split that wrote its parts did not finish; "
       "\"e._incomplete\" says so. Split the file again",
       ""},
      {Failure(Action::Merge, "e._1", Problem::SplitUnfinished, {"disk full", "e._incomplete"}),
       "Unable to merge file \"e._1\": the split that wrote its parts did not finish (disk "
       "full); \"e._incomplete\" says so. Split the file again",
       ""},
      {Failure(Action::Split, "f", Problem::SplitStopped),
       "Stopped: the split of \"f\" was not finished, and the parts it wrote are removed", ""},
      {Failure(Action::ReadNumber, "12x", Problem::None), "\"12x\" is an invalid integer", ""},
      {Failure(Action::Write, "g", EFBIG).As(Action::Create, "h"), "Unable to create file \"h\"",
       "File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(c.failure.what(), c.message);
    EXPECT_EQ(c.failure.reason(), c.reason);
    // A reason is joined with ": ", giving `Unable to open file "a": No such file or directory`;
    // with an empty one the message must come back unchanged, without a trailing colon.
    EXPECT_EQ(WithReason(c.failure),
              *c.reason ? std::string(c.message) + ": " + c.reason : std::string(c.message));
  }
}

// A translation puts the values where its grammar wants them; what is no place stays text.
TEST(FillTest, PlacesTakeTheirValuesInAnyOrder) {
  // Two values are supplied, so {5} is a place with no value and becomes nothing, whereas the
  // two-digit {12} is no place and stays as written.
  const struct {
    const char* words;
    std::string filled;
  } rows[] = {
      {"{1} before {0}", "b before a"},
      {"{q0} and {q1}", "\"a\" and \"b\""},
      {"{path}: {0}", "\"/p\": a"},
      {"{0}{0}", "aa"},
      {"missing {5}", "missing "},
      {"braces {} {x} {12} stay", "braces {} {x} {12} stay"},
      {"an open { brace", "an open { brace"},
  };
  // Every row is filled with the same values, 0 = a and 1 = b, and the path /p, which {path} puts
  // in quotes.
  for (const auto& row : rows)
    EXPECT_EQ(Fill(row.words, {"a", "b"}, "/p"), row.filled) << row.words;
}

}  // namespace
}  // namespace quarvel
