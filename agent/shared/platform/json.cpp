#include "agent/shared/platform/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vembrio::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: byte written as is; 1: needs an escape; 2: first byte of a multi-byte
// sequence (validated before it is copied).
constexpr std::array<uint8_t, 256> MakeClassTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClassTable();

// Length of the well-formed UTF-8 sequence at s[0], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are not).
size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    unsigned char c1 = s[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 > 0x9F) return 0;   // UTF-16 surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    unsigned char c1 = s[1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;   // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeB64Decode() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kB64Decode = MakeB64Decode();

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64: return "whole number";
    case boost::json::kind::double_: return "number with fraction or exponent";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Error Unexpected(std::string_view want, const boost::json::value& got) {
  return Errorf("expected {}, got {}", want, KindName(got));
}

// True when none of the eight bytes in w needs a look of its own: all are
// ASCII, none a control character or one that is escaped.
bool PlainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  if ((w & kHighs) != 0) return false;
  // With every high bit clear: some byte is below b exactly when this is set.
  auto below = [&](uint64_t b) { return (w - kOnes * b) & ~w & kHighs; };
  auto has = [&](unsigned char b) {
    const uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHighs;
  };
  return (below(0x20) | has('"') | has('\\') | has('<') | has('>') | has('&')) == 0;
}

#if defined(__SSE2__)
// Bit i set when p[i] of the sixteen bytes needs a look of its own (as
// PlainWord). The compare is signed, so bytes from 0x80 up count as below
// 0x20 and non-ASCII is caught by the same test as control characters.
inline unsigned NotPlain16(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i angle = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  const __m128i html = _mm_or_si128(angle, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, html))));
}
#endif

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(p[i++]));
      continue;
    }
    const size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Log text is mostly plain: passed over sixteen bytes at a time, and
    // straight to the next byte that needs a look (quotes in access logs).
    if (i + 16 <= n) {
      const unsigned m = NotPlain16(p + i);
      if (m == 0) {
        i += 16;
        continue;
      }
      i += static_cast<size_t>(__builtin_ctz(m));
    } else
#endif
    // Log text is mostly plain: passed over eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (PlainWord(w)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    uint8_t cls = kClass[c];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(s.data() + run, i - run);
      AppendEscape(out, c);
      run = ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      // Each stray byte becomes one replacement character.
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them like the HTML
    // characters so the output is safe to embed.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + run, i - run);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = i += 3;
      continue;
    }
    i += len;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void AppendBase64(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n + 2) / 3 * 4);
  char* w = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *w++ = kB64[v >> 18];
    *w++ = kB64[(v >> 12) & 63];
    *w++ = kB64[(v >> 6) & 63];
    *w++ = kB64[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
    *w++ = kB64[v >> 18];
    *w++ = kB64[(v >> 12) & 63];
    *w++ = rest == 2 ? kB64[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  int quantum[4];
  int filled = 0;
  bool ended = false;  // a padded quantum has been read; nothing may follow
  for (size_t pos = 0; pos < text.size(); ++pos) {
    char ch = text[pos];
    // Line breaks inside Base64 text are tolerated, as MIME writes them.
    if (ch == '\r' || ch == '\n') continue;
    auto illegal = [&] { return Fail(Errorf("illegal base64 data at input byte {}", pos)); };
    if (ended) return illegal();
    int d = ch == '=' ? -2 : kB64Decode[static_cast<unsigned char>(ch)];
    if (d == -1) return illegal();
    // '=' only in the last two places of a quantum, and "x=y" is no padding.
    if (d == -2 && filled < 2) return illegal();
    if (d >= 0 && filled == 3 && quantum[2] == -2) return illegal();
    quantum[filled++] = d;
    if (filled < 4) continue;
    filled = 0;
    uint32_t v = (uint32_t(quantum[0]) << 18) | (uint32_t(quantum[1]) << 12);
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (quantum[2] == -2) {
      ended = true;
      continue;
    }
    v |= uint32_t(quantum[2]) << 6;
    out.push_back(static_cast<uint8_t>(v >> 8));
    if (quantum[3] == -2) {
      ended = true;
      continue;
    }
    v |= uint32_t(quantum[3]);
    out.push_back(static_cast<uint8_t>(v));
  }
  if (filled != 0) return Fail(Errorf("illegal base64 data at input byte {}", text.size()));
  return out;
}

// ---- JsonWriter -------------------------------------------------------------

bool JsonWriter::Open() const { return depth_ > 0; }

bool JsonWriter::Written() const {
  const size_t at = depth_ - 1;
  return at < 64 ? (shallow_ >> at) & 1u : deep_[at - 64];
}

void JsonWriter::MarkWritten() {
  const size_t at = depth_ - 1;
  if (at < 64) {
    shallow_ |= uint64_t{1} << at;
  } else {
    deep_[at - 64] = true;
  }
}

void JsonWriter::Push() {
  if (depth_ < 64) {
    shallow_ &= ~(uint64_t{1} << depth_);
  } else {
    deep_.push_back(false);
  }
  ++depth_;
}

void JsonWriter::Pop() {
  if (depth_ == 0) return;
  --depth_;
  if (depth_ >= 64) deep_.pop_back();
}

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (Open()) {
    if (Written()) {
      out_.push_back(',');
    } else {
      MarkWritten();
    }
  }
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  Push();
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  Pop();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  Push();
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  Pop();
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  AppendInt(out_, v);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  Separate();
  if (!std::isfinite(v)) {
    out_.append("null");
    return;
  }
  // Plain decimals for ordinary magnitudes, exponent form for very large or
  // very small ones; both the shortest text that reads back as `v`.
  char buf[400];
  double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out_.append(buf, r.ptr);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, r.ptr);
  // "1e-07" -> "1e-7": drop the padding zero of a two-digit exponent.
  size_t e = text.find('e');
  if (e != std::string_view::npos && text.size() - e == 4 && text[e + 2] == '0') {
    out_.append(text.substr(0, e + 2));
    out_.push_back(text[e + 3]);
  } else {
    out_.append(text);
  }
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  Separate();
  out_.append("null");
}

void JsonWriter::Time(platform::Time t) {
  Separate();
  out_.push_back('"');
  AppendRFC3339Nano(out_, t);
  out_.push_back('"');
}

void JsonWriter::Base64(std::span<const uint8_t> bytes) {
  Separate();
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
}

void JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

void JsonWriter::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: Null(); return;
    case boost::json::kind::bool_: Bool(v.get_bool()); return;
    case boost::json::kind::int64: Int(v.get_int64()); return;
    case boost::json::kind::uint64: Uint(v.get_uint64()); return;
    case boost::json::kind::double_: Double(v.get_double()); return;
    case boost::json::kind::string: String(v.get_string()); return;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      EndArray();
      return;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return a->key() < b->key();  // char_traits<char> compares as unsigned bytes
      });
      BeginObject();
      for (const auto* kv : members) {
        Key(kv->key());
        Value(kv->value());
      }
      EndObject();
      return;
    }
  }
}

void JsonWriter::StringMap(const std::map<std::string, std::string>& m) {
  // std::map orders std::string keys by unsigned byte comparison already.
  BeginObject();
  for (const auto& [k, v] : m) {
    Key(k);
    String(v);
  }
  EndObject();
}

// ---- Reading ----------------------------------------------------------------

Result<boost::json::value> ParseJson(std::string_view text) { return ParseJson(text, boost::json::storage_ptr()); }

namespace {

// What the parser asks of each of our handlers alike: its types, the sizes
// of what it may build, and nothing to do at a document's ends or comments.
struct HandlerBase {
  using string_view = boost::json::string_view;
  using error_code = boost::system::error_code;
  static constexpr size_t max_object_size = boost::json::object::max_size();
  static constexpr size_t max_array_size = boost::json::array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Builds the value as Boost.JSON's own parser does, but reads every real
// number again from its text with std::from_chars: Boost.JSON 1.81 rounds
// about one in ten 17-digit decimals to a neighbouring double, so a number
// read and written again (a search position, a forwarded record) would
// change.
struct ExactNumberHandler : HandlerBase {
  boost::json::value_stack st;
  std::string number;  // the start of a number cut between two writes

  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(size_t n, error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, size_t, error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, size_t, error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, string_view, error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    double exact = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), exact);
    number.clear();
    if (err == std::errc::result_out_of_range && d != 0) {
      // Too large for a double: refused, not read as an infinity that
      // every writer would then turn into null.
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    // Too small reads as zero, like the parser's own value.
    if (err == std::errc() && end == text.data() + text.size()) d = exact;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
};

boost::json::parse_options ReadingOptions() {
  boost::json::parse_options opts;
  // Deep but legitimate documents (nested attribute lists) must not be
  // refused; this still bounds recursion when the value is written.
  opts.max_depth = 10000;
  // Stray bytes in texts are kept and later written as U+FFFD rather than
  // refusing the whole document.
  opts.allow_invalid_utf8 = true;
  return opts;
}

}  // namespace

Result<boost::json::value> ParseJson(std::string_view text, boost::json::storage_ptr storage) {
  // The parser's internal stack is kept per thread so that a request line
  // does not pay for it again.
  thread_local boost::json::basic_parser<ExactNumberHandler> parser(ReadingOptions());
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail("unexpected end of JSON input");
  }
  parser.reset();
  parser.handler().number.clear();
  parser.handler().st.reset(std::move(storage));
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    parser.reset();
    parser.handler().st.reset();
    return Fail(Errorf("invalid JSON: {} at offset {}", ec.message(), used));
  }
  return parser.handler().st.release();
}

namespace {

// Hands the parser's events on, joining keys and texts that come in pieces.
struct EventsHandler : HandlerBase {
  JsonEvents* events = nullptr;
  std::string piece;  // the start of a key or text cut into parts

  static bool Check(bool go_on, error_code& ec) {
    if (!go_on) ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    return go_on;
  }
  bool Part(string_view s) {
    piece.append(s.data(), s.size());
    return true;
  }
  // Hands on a key or text with the pieces before it.
  bool Last(bool (JsonEvents::*to)(std::string_view), string_view s, error_code& ec) {
    bool go_on = false;
    if (piece.empty()) {
      go_on = (events->*to)(std::string_view(s.data(), s.size()));
    } else {
      piece.append(s.data(), s.size());
      go_on = (events->*to)(piece);
      piece.clear();
    }
    return Check(go_on, ec);
  }

  bool on_object_begin(error_code& ec) { return Check(events->BeginObject(), ec); }
  bool on_object_end(size_t, error_code& ec) { return Check(events->EndObject(), ec); }
  bool on_array_begin(error_code& ec) { return Check(events->BeginArray(), ec); }
  bool on_array_end(size_t, error_code& ec) { return Check(events->EndArray(), ec); }
  bool on_key_part(string_view s, size_t, error_code&) { return Part(s); }
  bool on_key(string_view s, size_t, error_code& ec) { return Last(&JsonEvents::Key, s, ec); }
  bool on_string_part(string_view s, size_t, error_code&) { return Part(s); }
  bool on_string(string_view s, size_t, error_code& ec) { return Last(&JsonEvents::String, s, ec); }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code& ec) { return Check(events->Int(i), ec); }
  bool on_uint64(uint64_t, string_view, error_code& ec) { return Check(events->OtherValue(), ec); }
  bool on_double(double, string_view, error_code& ec) { return Check(events->OtherValue(), ec); }
  bool on_bool(bool, error_code& ec) { return Check(events->OtherValue(), ec); }
  bool on_null(error_code& ec) { return Check(events->Null(), ec); }
};

}  // namespace

bool ParseJsonEvents(std::string_view text, JsonEvents& events) {
  thread_local boost::json::basic_parser<EventsHandler> parser(ReadingOptions());
  parser.reset();
  parser.handler().events = &events;
  parser.handler().piece.clear();
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  const bool ok = !ec && used == text.size() && parser.done();
  parser.reset();
  return ok;
}

bool KeyMatches(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(key[i]);
    unsigned char b = static_cast<unsigned char>(field[i]);
    if (a == b) continue;
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

const boost::json::value* FindField(const boost::json::object& obj, std::string_view field) {
  if (const auto* exact = obj.if_contains(field)) return exact;
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (KeyMatches(kv.key(), field)) found = &kv.value();
  }
  return found;
}

void FindFields(const boost::json::object& obj, std::span<const std::string_view> fields,
                std::span<const boost::json::value*> out) {
  const size_t n = std::min({fields.size(), out.size(), size_t{64}});
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  uint64_t exact = 0;  // bit i: fields[i] was matched exactly, so no folded key replaces it
  for (const auto& kv : obj) {
    std::string_view key = kv.key();
    // No early exit: fields that differ only in case may share a key.
    for (size_t i = 0; i < n; ++i) {
      if (key.size() != fields[i].size()) continue;
      if (key == fields[i]) {
        out[i] = &kv.value();
        exact |= uint64_t{1} << i;
      } else if (!(exact >> i & 1) && KeyMatches(key, fields[i])) {
        out[i] = &kv.value();
      }
    }
  }
}

Result<int64_t> GetStrictInt(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return Fail(Errorf("whole number {} out of range", v.get_uint64()));
  return Fail(Unexpected("a whole number", v));
}

Result<std::string> GetString(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return Fail(Unexpected("a string", v));
}

Result<bool> GetBool(const boost::json::value& v) {
  if (v.is_bool()) return v.get_bool();
  return Fail(Unexpected("a boolean", v));
}

Result<double> GetNumber(const boost::json::value& v) {
  if (v.is_number()) return v.to_number<double>();
  return Fail(Unexpected("a number", v));
}

Result<platform::Time> GetTime(const boost::json::value& v) {
  if (!v.is_string()) return Fail(Unexpected("an RFC 3339 time string", v));
  return ParseRFC3339(v.get_string());
}

Result<std::map<std::string, std::string>> GetStringMap(const boost::json::value& v) {
  std::map<std::string, std::string> out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(Unexpected("an object of strings", v));
  for (const auto& kv : v.get_object()) {
    if (!kv.value().is_string()) {
      return Fail(Errorf("value of key \"{}\": expected a string, got {}", std::string_view(kv.key()),
                         KindName(kv.value())));
    }
    out.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return out;
}

std::string SerializeJson(const boost::json::value& v) {
  std::string out;
  JsonWriter w(out);
  w.Value(v);
  return out;
}

}  // namespace vembrio::platform
