/*
 * Pins down how the model records are checked, written and read, by comparing exact JSON texts and
 * error messages. Entries go through Validate first, then records go through the writers, then
 * texts go through the readers, and the last test sends records out and back and compares them
 * with their operator==. Two fast paths are held to slower references: the payload writer must
 * give the same bytes as WriterRecord, and ReadPlainLogBatch must either give what
 * LogBatchFromJson gives or decline. The tests share no state of their own, though recycled
 * entries stay with the thread.
 */
#include "agent/shared/models/models.hpp"

#include <gtest/gtest.h>

namespace vembrio::models {
namespace {

// Sets just the four fields that Validate demands, with type 1 inside 1 to 5 and level 7 inside 1
// to 8. Timestamp, PayloadType and Metadata stay empty, so tests also use this entry to see how
// absent fields behave.
LogEntry ValidEntry() {
  LogEntry e;
  e.Payload = "hello";
  e.EntryType = 1;
  e.Source = "app";
  e.LogLevel = 7;
  return e;
}

// The result is n times the unit's size in bytes, not n characters: a two-byte letter repeated 129
// times gives 258 bytes, which is how the source limit is shown to count bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Each case spoils a valid entry in one way, or in two to show which check speaks first. The
// wanted text is compared whole, so changing the wording of a message breaks this test.
TEST(LogEntryTest, ValidateChecksInOrder) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; a case that captured
    // a variable would not convert.
    void (*change)(LogEntry&);
    std::string want;  // "" = valid
  };
  // Limits are tried on both sides: 1048576 payload bytes pass and 1048577 fail, type 5 passes and
  // 6 fails. The last case shows that an absent time, an empty metadata key and a 5000-byte value
  // are all accepted.
  const Case cases[] = {
      {"valid", [](LogEntry&) {}, ""},
      {"payload at limit", [](LogEntry& e) { e.Payload.assign(1048576, 'p'); }, ""},
      {"empty payload", [](LogEntry& e) { e.Payload.clear(); }, "payload field is required and cannot be empty"},
      {"payload over limit", [](LogEntry& e) { e.Payload.assign(1048577, 'p'); },
       "payload exceeds maximum size of 1048576 bytes"},
      {"empty payload wins over zero type", [](LogEntry& e) { e.Payload.clear(); e.EntryType = 0; },
       "payload field is required and cannot be empty"},
      {"type zero", [](LogEntry& e) { e.EntryType = 0; }, "entryType field is required and cannot be zero"},
      {"type six", [](LogEntry& e) { e.EntryType = 6; }, "entryType must be between 1 and 5, got 6"},
      {"type negative", [](LogEntry& e) { e.EntryType = -1; }, "entryType must be between 1 and 5, got -1"},
      {"type five", [](LogEntry& e) { e.EntryType = 5; }, ""},
      {"empty source", [](LogEntry& e) { e.Source.clear(); }, "source field is required and cannot be empty"},
      // 128 two-byte letters are 256 bytes: at the limit.
      {"source 256 bytes, 128 chars", [](LogEntry& e) { e.Source = Repeat("\xc3\xa9", 128); }, ""},
      {"source 257 bytes", [](LogEntry& e) { e.Source.assign(257, 's'); },
       "source exceeds maximum length of 256 characters"},
      // 129 letters are far below 256 characters but 258 bytes.
      {"source 258 bytes, 129 chars", [](LogEntry& e) { e.Source = Repeat("\xc3\xa9", 129); },
       "source exceeds maximum length of 256 characters"},
      {"level zero", [](LogEntry& e) { e.LogLevel = 0; }, "logLevel field is required and cannot be zero"},
      {"level nine", [](LogEntry& e) { e.LogLevel = 9; }, "logLevel must be between 1 and 8, got 9"},
      {"level negative", [](LogEntry& e) { e.LogLevel = -3; }, "logLevel must be between 1 and 8, got -3"},
      {"payload type 128", [](LogEntry& e) { e.PayloadType.assign(128, 't'); }, ""},
      {"payload type 129", [](LogEntry& e) { e.PayloadType.assign(129, 't'); },
       "payloadType exceeds maximum length of 128 characters"},
      {"time and metadata untested", [](LogEntry& e) { e.Metadata[""] = std::string(5000, 'm'); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh entry per case keeps one case's damage out of the next.
    LogEntry e = ValidEntry();
    c.change(e);
    // Called without an argument, so ZeroIs::kMissing applies and a zero type or level is reported
    // as a required field, while -1 or 9 is reported as out of range.
    auto st = e.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      // Must be an ASSERT: it leaves the test before the next line reads error() from a result
      // that holds success.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(LogEntryTest, Defaults) {
  LogEntry e = ValidEntry();
  EXPECT_EQ(e.GetPayloadType(), "generic");
  e.PayloadType = "json";
  EXPECT_EQ(e.GetPayloadType(), "json");
  // Taken before the first call, so a time read from the clock inside GetTimestamp cannot be
  // earlier. The comparisons allow equality because two readings may fall on the same tick.
  Time before = platform::Now();
  Time first = e.GetTimestamp();
  Time second = e.GetTimestamp();
  EXPECT_GE(first, before);
  EXPECT_GE(second, first);
  e.Timestamp = platform::FromUnixNanos(42);
  EXPECT_EQ(e.GetTimestamp(), platform::FromUnixNanos(42));
}

TEST(ModelsJsonTest, WritersOmitEmptyKeys) {
  LogEntry bare = ValidEntry();
  bare.Payload = "<b>";
  EXPECT_EQ(ToJson(bare), R"({"payload":"\u003cb\u003e","entryType":1,"source":"app","logLevel":7})");

  LogEntry full = ValidEntry();
  // Half a second past a whole second: the fraction is written as .5, without the eight trailing
  // zeros.
  full.Timestamp = platform::FromUnixNanos(1704164645'500000000);
  full.PayloadType = "generic_json";
  // Listed z first on purpose; the map orders its keys, so "a" is written before "z".
  full.Metadata = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(ToJson(full),
            R"({"payload":"hello","entryType":1,"source":"app","logLevel":7,)"
            R"("timestamp":"2024-01-02T03:04:05.5Z","payloadType":"generic_json","metadata":{"a":"2","z":"1"}})");

  LogPayload p;
  p.Payload = "x";
  p.Source = "s";
  p.LogLevel = 7;
  p.EntryType = 2;
  // A default time is still written, as year 1, whereas the empty version, hostname, payload type
  // and metadata are left out.
  EXPECT_EQ(ToJson(p), R"({"payload":"x","source":"s","logLevel":7,"timestamp":"0001-01-01T00:00:00Z","entryType":2})");
  p.Version = "1.0";
  p.Hostname = "h";
  p.PayloadType = "generic";
  p.Metadata = {{"tag_env", "prod"}};
  // One nanosecond after the epoch needs all nine decimals, the finest fraction the format has to
  // carry.
  p.Timestamp = platform::FromUnixNanos(1);
  EXPECT_EQ(ToJson(p), R"({"version":"1.0","payload":"x","source":"s","hostname":"h","logLevel":7,)"
                       R"("payloadType":"generic","metadata":{"tag_env":"prod"},)"
                       R"("timestamp":"1970-01-01T00:00:00.000000001Z","entryType":2})");

  LogEnvelope env;
  env.Timestamp = platform::FromUnixNanos(1'000'000'000);
  env.Payload = {1, 2, 3};
  env.Nonce = {0xff};
  env.KeyID = "k1";
  env.Retries = 3;
  // The zero entry type and zero payload type are omitted, and Retries stays out even though it is
  // 3. Bytes 1, 2, 3 become AQID without padding, while the single byte 0xff needs two padding
  // signs.
  EXPECT_EQ(ToJson(env), R"({"timestamp":"1970-01-01T00:00:01Z","payload":"AQID","nonce":"/w==","key_id":"k1"})");

  ErrorResponse er;
  er.Status = "error";
  er.RequestID = "r";
  er.Error.Code = "c";
  er.Error.Message = "m";
  EXPECT_EQ(ToJson(er), R"({"status":"error","request_id":"r","error":{"code":"c","message":"m"}})");
}

// The payload record as the general JSON writer makes it: the reference for
// the record writer, which writes the same bytes without it.
std::string WriterRecord(const LogPayload& v) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginObject();
  // The conditions and the order of the calls are both part of the reference: version, hostname,
  // payload type and metadata vanish when empty, while payload and source are written even as
  // empty strings. A field added to the record writer must be added here at the same place.
  if (!v.Version.empty()) w.Field("version", v.Version);
  w.Field("payload", v.Payload);
  w.Field("source", v.Source);
  if (!v.Hostname.empty()) w.Field("hostname", v.Hostname);
  w.Field("logLevel", v.LogLevel);
  if (!v.PayloadType.empty()) w.Field("payloadType", v.PayloadType);
  if (!v.Metadata.empty()) {
    w.Key("metadata");
    w.StringMap(v.Metadata);
  }
  w.Key("timestamp");
  w.Time(v.Timestamp);
  w.Field("entryType", v.EntryType);
  w.EndObject();
  return out;
}

TEST(ModelsJsonTest, PayloadRecordIsTheGeneralWritersBytes) {
  // Gathers text that is hard to escape: two- and four-byte letters, quotes, a backslash, control
  // bytes, the line separator U+2028 and bytes that are not valid UTF-8. The entry type is the
  // largest 64-bit value, so its digits test the number writing as well.
  const LogPayload full{.Version = "1.0", .Payload = "t\xc3\xa9\n\"x\xf0\x9f\x98\x80 \x01 \\ </> \xe2\x80\xa8 \xff",
                        .Source = "s\"rc", .Hostname = "host-a", .LogLevel = -3, .PayloadType = "p\tt",
                        .Metadata = {{"", ""}, {"a\"b", "\x7f"}, {"tag_env", "prod"}, {"\xc3\xa9", "\xff\xfe"}},
                        .Timestamp = platform::FromUnixNanos(1704164645'123456780), .EntryType = 9223372036854775807};
  std::vector<LogPayload> cases = {LogPayload{}, full};
  // Empties one field at a time through member pointers, so a missing key is tried next to
  // neighbours that are present, where a misplaced comma would show. Payload is in the list
  // although it keeps its key when empty.
  for (auto drop : {&LogPayload::Version, &LogPayload::Hostname, &LogPayload::PayloadType, &LogPayload::Payload}) {
    LogPayload p = full;
    p.*drop = "";
    cases.push_back(p);
  }
  LogPayload one = full;
  one.Metadata = {{"k", "v"}};
  // The smallest 64-bit value takes 20 characters with its sign and cannot be negated within the
  // type, which makes it the hardest case for number formatting.
  one.EntryType = INT64_MIN;
  cases.push_back(one);
  for (const auto& p : cases) {
    const std::string want = WriterRecord(p);
    // Starting from a non-empty buffer proves that AppendJson adds to what is there and neither
    // clears nor overwrites it.
    std::string got = "prefix";
    AppendJson(got, p);
    EXPECT_EQ(got, "prefix" + want);
  }
}

TEST(ModelsJsonTest, EntryReader) {
  struct Case {
    std::string doc;
    std::string want_error;  // "" = readable
  };
  // An empty object is readable: required fields are Validate's concern, not the reader's. Type
  // errors name the field and what was found, and 1.0 is refused for a whole number although its
  // value is whole. Null counts as absent for timestamp and metadata but is an error for source.
  const Case cases[] = {
      {R"({"payload":"p","entryType":1,"source":"s","logLevel":7})", ""},
      {R"({"PAYLOAD":"p","EntryType":1,"Source":"s","LOGLEVEL":7,"extra":[1,{}]})", ""},
      {R"({"payload":"p","timestamp":null,"metadata":null})", ""},
      {R"({})", ""},
      {R"({"entryType":1.0})", R"(field "entryType": expected a whole number, got number with fraction or exponent)"},
      {R"({"entryType":1e0})", R"(field "entryType": expected a whole number, got number with fraction or exponent)"},
      {R"({"logLevel":"7"})", R"(field "logLevel": expected a whole number, got string)"},
      {R"({"logLevel":true})", R"(field "logLevel": expected a whole number, got boolean)"},
      {R"({"payload":5})", R"(field "payload": expected a string, got whole number)"},
      {R"({"source":null})", R"(field "source": expected a string, got null)"},
      {R"({"metadata":{"a":1}})", R"(field "metadata": value of key "a": expected a string)"},
      {R"({"metadata":[]})", R"(field "metadata": expected an object of strings, got array)"},
      {R"({"timestamp":"yesterday"})", "field \"timestamp\": "},
      {R"([1])", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto v = platform::ParseJson(c.doc);
    // The documents are all well-formed JSON, so a failure further down comes from the entry
    // reader and not from parsing.
    ASSERT_TRUE(v.has_value()) << c.doc;
    auto e = LogEntryFromJson(*v);
    if (c.want_error.empty()) {
      EXPECT_TRUE(e.has_value()) << c.doc << ": " << e.error().Message();
    } else {
      ASSERT_FALSE(e.has_value()) << c.doc;
      // Compares only as many characters as the wanted text has, because the timestamp case gives
      // just the start of its message.
      EXPECT_EQ(e.error().Message().substr(0, c.want_error.size()), c.want_error) << c.doc;
    }
  }

  auto v = platform::ParseJson(
      R"({"Payload":"folded","payload":"exact","entrytype":3,"source":"s","logLevel":8,)"
      R"("timestamp":"2024-01-02T04:04:05.25+01:00","payloadType":"t","metadata":{"k":"v"}})");
  auto e = LogEntryFromJson(*v);
  ASSERT_TRUE(e.has_value());
  // Both spellings of the key are present, and the exactly spelled one supplies the value.
  EXPECT_EQ(e->Payload, "exact");
  EXPECT_EQ(e->EntryType, 3);
  ASSERT_TRUE(e->Timestamp.has_value());
  // The offset is folded into the instant: 04:04:05.25 at +01:00 is 03:04:05.25 in UTC.
  EXPECT_EQ(platform::FormatRFC3339Nano(*e->Timestamp), "2024-01-02T03:04:05.25Z");
  EXPECT_EQ(e->Metadata.at("k"), "v");
}

TEST(ModelsJsonTest, BatchReader) {
  auto ok = platform::ParseJson(R"({"Entries":[{"payload":"a"},{"payload":"b","logLevel":2}],"x":1})");
  auto b = LogBatchFromJson(*ok);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->Entries.size(), 2u);
  EXPECT_EQ(b->Entries[1].Payload, "b");
  EXPECT_EQ(b->Entries[1].LogLevel, 2);

  // An object without "entries" reads as an empty batch and not as an error, so callers have to
  // check for emptiness themselves.
  EXPECT_TRUE(LogBatchFromJson(*platform::ParseJson(R"({"payload":"single"})")).value().Entries.empty());

  // One unreadable entry makes the whole batch unreadable.
  auto bad = platform::ParseJson(R"({"entries":[{"payload":"a"},{"timestamp":"not a time"}]})");
  auto r = LogBatchFromJson(*bad);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 is a starts-with test. The index in the message counts from zero, so the
  // second entry is entries[1].
  EXPECT_EQ(r.error().Message().rfind("entries[1]: field \"timestamp\": ", 0), 0u) << r.error().Message();
  EXPECT_FALSE(LogBatchFromJson(*platform::ParseJson(R"({"entries":{}})")).has_value());
}

TEST(ModelsJsonTest, PlainBatchReadsAsTheGeneralReaderDoes) {
  // Read in one pass: the same batch as parsing and reading the document.
  const std::string plain[] = {
      R"({"entries":[{"payload":"a","entryType":1,"source":"s","logLevel":6,"timestamp":"2024-01-02T03:04:05.25Z","payloadType":"p","metadata":{"k":"v","j":"w"}},{"payload":"b"}]})",
      R"( {"entries":[{"metadata":{"k":"1","k":"2"},"timestamp":null,"payload":"t\u00e9\n\"x\ud83d\ude00"},{"metadata":null,"logLevel":-3}]} )",
      R"({"entries":[{}]})",
      "{\"entries\":[{\"payload\":\"a\xff\"}]}",
  };
  for (const auto& text : plain) {
    auto fast = ReadPlainLogBatch(text);
    ASSERT_TRUE(fast.has_value()) << text;
    auto slow = LogBatchFromJson(*platform::ParseJson(text));
    ASSERT_TRUE(slow.has_value()) << text;
    // Has to run before the entries are recycled, since recycling empties the list. From the
    // second text on, leftovers of an earlier entry in the reused room would show up here as a
    // difference.
    EXPECT_EQ(*fast, *slow) << text;
    // The next text is read into these entries' kept room.
    RecycleEntries(fast->Entries);
  }
  // A repeated metadata key is allowed and its last value wins, unlike a repeated entry member,
  // which makes the plain reader decline.
  EXPECT_EQ(ReadPlainLogBatch(plain[1])->Entries[0].Metadata.at("k"), "2");

  // Whatever the general reader reads otherwise, or refuses, is left to it.
  const std::string other[] = {
      R"({"entries":[]})",
      R"({"payload":"single"})",
      R"({"Entries":[{"payload":"a"}]})",
      R"({"entries":[{"payload":"a"}],"x":1})",
      R"({"entries":[{"Payload":"a"}]})",
      R"({"entries":[{"payload":"a","extra":1}]})",
      R"({"entries":[{"payload":"a","payload":"b"}]})",
      R"({"entries":[{"payload":null}]})",
      R"({"entries":[{"logLevel":1.0}]})",
      R"({"entries":[{"logLevel":9223372036854775808}]})",
      R"({"entries":[{"timestamp":"not a time"}]})",
      R"({"entries":[{"timestamp":5}]})",
      R"({"entries":[{"metadata":{"k":1}}]})",
      R"({"entries":[{"metadata":{"k":{}}}]})",
      R"({"entries":[{"payload":["a"]}]})",
      R"({"entries":["a"]})",
      R"({"entries":null})",
      R"({"entries":[{"payload":"a"}]} x)",
      R"({"entries":[{"payload":"a"})",
      R"([{"payload":"a"}])",
  };
  // Declining is not the same as invalid: an empty list or an extra key is still readable the
  // general way. The number 9223372036854775808 is one above the largest int64_t, so it must be
  // declined and not wrapped.
  for (const auto& text : other) EXPECT_FALSE(ReadPlainLogBatch(text).has_value()) << text;
}

TEST(ModelsJsonTest, RoundTrips) {
  LogEntry e = ValidEntry();
  e.Payload = "line \xe2\x80\xa8 <&> \"q\" \x01";
  e.Timestamp = platform::FromUnixNanos(1704164645'123456789);
  e.PayloadType = "container";
  e.Metadata = {{"b", "2"}, {"a", ""}};
  // The second entry has no timestamp, payload type or metadata, so the comparison also proves
  // that omitted keys come back as absent or empty. The first carries nanoseconds and an empty
  // metadata value, which must both survive.
  LogBatch batch{{e, ValidEntry()}};
  auto batch_back = LogBatchFromJson(*platform::ParseJson(ToJson(batch)));
  ASSERT_TRUE(batch_back.has_value());
  EXPECT_EQ(*batch_back, batch);

  LogPayload p{.Version = "1.0", .Payload = "x", .Source = "s", .Hostname = "h", .LogLevel = 4,
               .PayloadType = "generic", .Metadata = {{"tag_a", "b"}},
               .Timestamp = platform::FromUnixNanos(5), .EntryType = 3};
  EXPECT_EQ(LogPayloadFromJson(*platform::ParseJson(ToJson(p))).value(), p);

  LogEnvelope env;
  env.Timestamp = platform::FromUnixNanos(7'000'000'000);
  env.EntryType = 1;
  env.PayloadType = 2;
  env.Payload.assign(33, 0xab);
  env.Nonce.assign(12, 1);
  env.KeyID = "key";
  // Equality covers Retries, CreatedAt and QueueID too, which are not written, so they must keep
  // their defaults here for the records to match.
  EXPECT_EQ(LogEnvelopeFromJson(*platform::ParseJson(ToJson(env))).value(), env);

  IngestResponse ir{.Status = "success", .Message = "m", .RequestID = "r",
                    .Timestamp = platform::FromUnixNanos(9), .Data = IngestResponseData{}};
  ir.Data->Success = true;
  ir.Data->EntryID = "id";
  ir.Data->EntryType = 1;
  ir.Data->PayloadType = 1;
  EXPECT_EQ(IngestResponseFromJson(*platform::ParseJson(ToJson(ir))).value(), ir);
  // Without data the single reply drops the key altogether, and the reader turns the missing key
  // back into an empty optional.
  ir.Data.reset();
  EXPECT_EQ(ToJson(ir).find("data"), std::string::npos);
  EXPECT_EQ(IngestResponseFromJson(*platform::ParseJson(ToJson(ir))).value(), ir);

  BatchIngestResponse br;
  br.Status = "partial";
  br.Data = BatchIngestResponseData{.Success = false, .Total = 3, .Succeeded = 2, .Failed = 1,
                                    .Failures = {{.Index = 2, .Error = "bad"}}};
  EXPECT_EQ(BatchIngestResponseFromJson(*platform::ParseJson(ToJson(br))).value(), br);
  br.Data.reset();
  // The batch reply differs from the single one: absent data is written as an explicit null, and
  // null must read back as absent.
  EXPECT_NE(ToJson(br).find(R"("data":null)"), std::string::npos);
  EXPECT_EQ(BatchIngestResponseFromJson(*platform::ParseJson(ToJson(br))).value(), br);

  // Sets both optional details, so their written form is covered here; the writer test above
  // covers their absence.
  ErrorResponse er{.Status = "error", .RequestID = "r",
                   .Error = {.Code = "rate_limited", .Message = "slow down", .Details = "d", .RetryAfter = 30}};
  EXPECT_EQ(ErrorResponseFromJson(*platform::ParseJson(ToJson(er))).value(), er);
}

}  // namespace
}  // namespace vembrio::models
