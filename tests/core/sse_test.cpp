/*
 * Checks the server-sent-events parser against a table of streams. Each stream is fed in slices,
 * and the parser's callback collects the event, data and id it reports; the collected list is then
 * compared with the expected triples. The cases cover line ends in all three forms, comments,
 * unknown fields, a trailing event with no blank line after it and a leading byte-order mark. A
 * separate test checks how the retry field is read.
 */
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "common/sse.hpp"
#include "tests/support/case_name.hpp"

namespace {

// Only event, data and id are compared here; retry has its own test at the end of the file.
struct Seen {
  std::string event;
  std::string data;
  std::string id;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a mismatching event as {event|data|id}, so a failure shows which field differs.
void PrintTo(const Seen& seen, std::ostream* os) { *os << "{" << seen.event << "|" << seen.data << "|" << seen.id << "}"; }

struct SseCase {
  const char* name;
  std::string stream;
  std::vector<Seen> expected;
};
void PrintTo(const SseCase& c, std::ostream* os) { *os << c.name; }

// Feeds the stream in slices of piece bytes, with the last slice shorter when the size is not a
// multiple (10 bytes in threes gives 3, 3, 3, 1). It then calls finish, so a last event without a
// closing blank line is still reported.
std::vector<Seen> parse_in_pieces(const std::string& stream, std::size_t piece) {
  std::vector<Seen> seen;
  common::SseParser parser([&](const common::SseEvent& e) { seen.push_back({e.event, e.data, e.id}); });
  for (std::size_t at = 0; at < stream.size(); at += piece) parser.feed(std::string_view(stream).substr(at, piece));
  parser.finish();
  return seen;
}

class SseParserTest : public ::testing::TestWithParam<SseCase> {};

// Every stream must give the same events whether it arrives whole, byte by byte or in threes, so
// a line end or a byte-order mark split between two reads is covered by every case.
TEST_P(SseParserTest, SameEventsForAnySplit) {
  const SseCase& c = GetParam();
  // A piece one byte longer than the stream feeds it in a single call, and the +1 keeps the step
  // above zero even for an empty stream.
  for (const std::size_t piece : {c.stream.size() + 1, std::size_t{1}, std::size_t{3}}) {
    EXPECT_EQ(parse_in_pieces(c.stream, piece), c.expected) << "piece size " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SseParserTest,
    ::testing::Values(
        SseCase{"lf", "data: a\n\ndata: b\n\n", {{"", "a", ""}, {"", "b", ""}}},
        SseCase{"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a", ""}, {"", "b", ""}}},
        SseCase{"cr", "data: a\r\rdata: b\r\r", {{"", "a", ""}, {"", "b", ""}}},
        SseCase{"mixed_line_ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"", "a\nb\nc", ""}}},
        SseCase{"data_lines_joined", "data: {\"x\":\ndata: 1}\n\n", {{"", "{\"x\":\n1}", ""}}},
        SseCase{"event_and_id_kept_for_later_events",
                "event: delta\nid: 7\ndata: one\n\ndata: two\n\n",
                {{"delta", "one", "7"}, {"", "two", "7"}}},
        SseCase{"comments_skipped", ": keep-alive\n\n:\ndata: z\n\n", {{"", "z", ""}}},
        SseCase{"one_space_after_colon_removed", "data:a\n\ndata:  b\n\n", {{"", "a", ""}, {"", " b", ""}}},
        SseCase{"field_without_colon", "data\n\n", {{"", "", ""}}},
        SseCase{"unknown_fields_ignored", "foo: bar\nretry: 300\ndata: q\n\n", {{"", "q", ""}}},
        SseCase{"event_without_data_dropped", "event: ping\n\ndata: after\n\n", {{"", "after", ""}}},
        SseCase{"trailing_event_flushed_at_end", "data: one\n\ndata: last", {{"", "one", ""}, {"", "last", ""}}},
        SseCase{"trailing_event_after_line_end", "data: last\n", {{"", "last", ""}}},
        SseCase{"byte_order_mark_skipped", "\xEF\xBB\xBF" "data: bom\n\n", {{"", "bom", ""}}},
        SseCase{"blank_lines_only", "\n\n\r\n", {}},
        SseCase{"utf8_passed_through", "data: \xE5\x8C\x97\xE4\xBA\xAC\n\n", {{"", "\xE5\x8C\x97\xE4\xBA\xAC", ""}}}),
    [](const ::testing::TestParamInfo<SseCase>& info) { return std::string(info.param.name); });

TEST(SseParser, RetryFieldParsedOnlyWhenNumeric) {
  std::vector<std::optional<std::int64_t>> retries;
  common::SseParser parser([&](const common::SseEvent& e) { retries.push_back(e.retry_ms); });
  // x1 is not a number, so the first event carries nullopt, while 250 reaches the second event.
  parser.feed("retry: x1\ndata: a\n\nretry: 250\ndata: b\n\n");
  parser.finish();
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries[0], std::nullopt);
  EXPECT_EQ(retries[1], 250);
}

}  // namespace
