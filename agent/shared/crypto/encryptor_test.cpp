/*
 * Seals sample records with LogEncryptor and checks the envelopes by opening them without it: Open
 * decrypts with OpenSSL, gunzips with libdeflate, and the result is compared with models::ToJson
 * of the record. RandomKey and SamplePayload supply the inputs. The cases cover single, batched,
 * pooled, concurrent and forked sealing, with attention to what a thread carries from one seal to
 * the next, namely its cipher context and the nonces drawn ahead. The last test takes an envelope
 * through a KeyRing as its key is retired, replaced and finally dropped.
 */
#include "agent/shared/crypto/encryptor.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <libdeflate.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/shared/platform/time.hpp"

namespace vembrio::crypto {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> RandomKey(size_t n) {
  std::vector<uint8_t> k(n);
  // A fatal ASSERT needs a function returning void, so a failed draw is recorded here and the test
  // carries on.
  EXPECT_EQ(RAND_bytes(k.data(), static_cast<int>(n)), 1);
  return k;
}

// The fields, the timestamp included, are fixed, so two calls with the same text give the same
// JSON. Tests rely on this when they seal one SamplePayload() and compare with a second. The
// default text holds <, > and &, which some JSON writers escape.
models::LogPayload SamplePayload(std::string text = "user login failed for <admin> & friends") {
  models::LogPayload p;
  p.Version = "1.0";
  p.Payload = std::move(text);
  p.Source = "filestream";
  p.Hostname = "web-1";
  p.LogLevel = 4;
  p.PayloadType = "generic";
  p.Metadata = {{"tag_env", "prod"}, {"file", "/var/log/auth.log"}};
  p.Timestamp = platform::FromUnixNanos(1'700'000'000'500'000'000);
  p.EntryType = 1;
  return p;
}

// Opens an envelope without the encryptor: AES-GCM by the crypto library,
// then gunzip by the deflate library.
std::string Open(const std::vector<uint8_t>& key, const models::LogEnvelope& env) {
  // Only 16 and 24 are told apart; other lengths are taken as AES-256, which reads 32 key bytes.
  // Pass only keys of a length that can seal.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  // The size check comes first because n below is unsigned: a 10-byte payload would wrap to a huge
  // length. Failures are returned as text in angle brackets, which cannot equal a record's JSON,
  // so a plain comparison in the caller fails and shows the reason.
  if (env.Payload.size() < 16 || env.Nonce.size() != 12) return "<bad shape>";
  // The tag is the last 16 bytes: a payload of 100 bytes splits into 84 of ciphertext and the tag
  // at offset 84.
  size_t n = env.Payload.size() - 16;
  std::vector<uint8_t> gz(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  // The tag has to be set before the final step, since that step is what verifies it; until then
  // the bytes in gz are unauthenticated. The nonce length needs no setting because 12 bytes is the
  // GCM default.
  bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), env.Nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, gz.data(), &len, env.Payload.data(), static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(env.Payload.data() + n)) == 1 &&
            EVP_DecryptFinal_ex(ctx, gz.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return "<authentication failed>";
  // Room for 1 MiB of JSON. A larger record does not fit, so decompression fails and "<not gzip>"
  // is returned even though the stream is valid.
  std::string out(1 << 20, '\0');
  size_t out_len = 0;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  auto r = libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &out_len);
  libdeflate_free_decompressor(d);
  if (r != LIBDEFLATE_SUCCESS) return "<not gzip>";
  out.resize(out_len);
  return out;
}

TEST(LogEncryptor, IndependentOpenGivesTheRecordJsonExactly) {
  auto key = RandomKey(32);
  LogEncryptor enc(key, "key_abc");
  const models::LogPayload payload = SamplePayload();
  auto env = enc.EncryptLogPayload(payload);
  ASSERT_TRUE(env.has_value()) << env.error().Message();
  EXPECT_EQ(Open(key, *env), models::ToJson(payload));
  EXPECT_EQ(env->KeyID, "key_abc");
  EXPECT_EQ(env->PayloadType, 1);
  EXPECT_EQ(env->Nonce.size(), 12u);
  EXPECT_EQ(env->Timestamp, payload.Timestamp);
  EXPECT_EQ(env->EntryType, 1);
  EXPECT_EQ(env->Retries, 0);
  EXPECT_FALSE(platform::IsZero(env->CreatedAt));
}

TEST(LogEncryptor, TwoSealsOfOneRecordDifferButBothOpen) {
  auto key = RandomKey(32);
  auto enc = NewLogEncryptor(key, "k");
  const models::LogPayload payload = SamplePayload();
  auto a = enc->EncryptLogPayload(payload);
  auto b = enc->EncryptLogPayload(payload);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->Nonce, b->Nonce);
  EXPECT_NE(a->Payload, b->Payload);
  // Two failed opens would give equal texts too, so the comparison with the record's JSON below is
  // what proves that both opened.
  EXPECT_EQ(Open(key, *a), Open(key, *b));
  EXPECT_EQ(Open(key, *a), models::ToJson(payload));
}

// Nonces are drawn ahead in blocks; across several blocks none may repeat.
TEST(LogEncryptor, NoncesNeverRepeatAcrossDraws) {
  auto key = RandomKey(32);
  auto enc = NewLogEncryptor(key, "k");
  const models::LogPayload payload = SamplePayload();
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 1000; ++i) {
    auto env = enc->EncryptLogPayload(payload);
    ASSERT_TRUE(env.has_value());
    ASSERT_EQ(env->Nonce.size(), 12u);
    // insert reports false in `second` when the nonce is already in the set, which pins a repeat
    // to the seal that caused it.
    EXPECT_TRUE(seen.insert(env->Nonce).second) << "nonce repeated at seal " << i;
  }
  auto last = enc->EncryptLogPayload(payload);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(Open(key, *last), models::ToJson(payload));
}

TEST(LogEncryptor, EnvelopeTimeAndEntryTypeDefaults) {
  struct Case {
    std::string name;
    platform::Time time;
    int64_t entry_type;
    int64_t want_entry_type;
    bool want_now;
  };
  const platform::Time fixed = platform::FromUnixNanos(1'600'000'000'000'000'000);
  const Case cases[] = {
      {"zero time becomes now", platform::Time{}, 3, 3, true},
      {"zero entry type becomes 1", fixed, 0, 1, false},
      {"both kept", fixed, 5, 5, false},
      {"the epoch is a time, not zero", platform::UnixEpoch(), 1, 1, false},
      {"far future kept", *platform::ParseRFC3339("9999-12-31T23:59:59.999999999Z"), 1, 1, false},
  };
  auto key = RandomKey(32);
  LogEncryptor enc(key, "k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::LogPayload p = SamplePayload();
    p.Timestamp = c.time;
    p.EntryType = c.entry_type;
    // Taken before the seal so that a filled-in time can be bounded on both sides: not earlier
    // than this, not later than the clock read after the seal.
    const auto before = platform::Now();
    auto env = enc.EncryptLogPayload(p);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->EntryType, c.want_entry_type);
    if (c.want_now) {
      EXPECT_GE(env->Timestamp, before);
      EXPECT_LE(env->Timestamp, platform::Now());
    } else {
      EXPECT_EQ(env->Timestamp, c.time);
    }
    // The record itself is sealed as given.
    EXPECT_EQ(Open(key, *env), models::ToJson(p));
  }
}

TEST(LogEncryptor, KeyLengths) {
  struct Case {
    size_t key_len;
    std::string error;  // empty: seals
  };
  const Case cases[] = {
      {16, ""},
      {24, ""},
      {32, ""},
      {7, "failed to encrypt payload: failed to create cipher: invalid key size 7"},
      {0, "failed to encrypt payload: failed to create cipher: invalid key size 0"},
  };
  // Alternating key sizes on one thread exercises the re-keyed per-thread
  // context: each seal must still open under its own key.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key_len);
      auto key = RandomKey(c.key_len);
      // Construction accepts a key of any length, so the 7-byte and 0-byte cases reach the seal,
      // and the error is expected there.
      LogEncryptor enc(key, "k");
      auto env = enc.EncryptLogPayload(SamplePayload());
      if (c.error.empty()) {
        ASSERT_TRUE(env.has_value()) << env.error().Message();
        EXPECT_EQ(Open(key, *env), models::ToJson(SamplePayload()));
      } else {
        ASSERT_FALSE(env.has_value());
        EXPECT_EQ(env.error().Message(), c.error);
      }
    }
  }
}

TEST(LogEncryptor, BatchIsAllOrNothing) {
  auto key = RandomKey(32);
  std::vector<models::LogPayload> three = {SamplePayload("one"), SamplePayload("two"), SamplePayload("three")};

  LogEncryptor enc(key, "k");
  auto ok = enc.EncryptLogPayloadBatch(three);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Open(key, (*ok)[i]), models::ToJson(three[i]));

  // An empty batch is an error, not a success with no envelopes.
  auto empty = enc.EncryptLogPayloadBatch({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "cannot encrypt empty payload batch");

  int calls = 0;
  // Kept as a named value so that Is() below can show the cause is still recognisable beneath the
  // two layers of message added around it.
  const platform::Error source_down("entropy source down");
  // Fails on its second call. Three records without a pool are sealed in order on this thread:
  // record 0 gets a nonce of twelve 0x01 bytes, record 1 meets the failure, and the error
  // therefore names payload 1.
  LogEncryptor failing_second(key, "k", [&](std::span<uint8_t> out) -> Status {
    if (++calls == 2) return platform::Fail(source_down);
    std::fill(out.begin(), out.end(), static_cast<uint8_t>(calls));
    return platform::Ok();
  });
  auto failed = failing_second.EncryptLogPayloadBatch(three);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to encrypt payload 1: failed to encrypt payload: failed to generate nonce: entropy source down");
  EXPECT_TRUE(failed.error().Is(source_down));
  EXPECT_EQ(calls, 2);  // the third record was not sealed
}

// The per-thread context keeps its key between seals; two keys of one size
// taking turns on one thread must each still be used for their own seals.
// Envelopes reused for their buffers: whatever a reused envelope held before
// (a longer record, another key, a row id, retries) leaves no trace.
TEST(LogEncryptor, SealingIntoUsedEnvelopesGivesFreshOnes) {
  auto key = RandomKey(32);
  LogEncryptor enc(key, "k-new");
  // One envelope more than there are payloads, so the call must also shrink the vector, from 3 to
  // 2.
  std::vector<models::LogEnvelope> used(3);
  for (auto& env : used) {
    // Payload and nonce start longer than what will be written, so a seal that overwrote the front
    // without cutting the size would leave 0xEE bytes behind and fail to open.
    env.Payload.assign(5000, 0xEE);
    env.Nonce.assign(20, 0xEE);
    env.KeyID = "an-older-and-much-longer-key-id";
    env.Retries = 4;
    env.QueueID = 77;
    env.PayloadType = 9;
  }
  std::vector<models::LogPayload> two = {SamplePayload("one"), SamplePayload("two")};
  ASSERT_TRUE(enc.EncryptLogPayloadBatchInto(two, used).has_value());
  ASSERT_EQ(used.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Open(key, used[i]), models::ToJson(two[i]));
    EXPECT_EQ(used[i].Nonce.size(), NonceSize);
    EXPECT_EQ(used[i].KeyID, "k-new");
    EXPECT_EQ(used[i].Retries, 0);
    EXPECT_EQ(used[i].QueueID, 0);
    EXPECT_EQ(used[i].PayloadType, 1);
  }
}

TEST(LogEncryptor, KeysOfOneSizeTakeTurnsOnOneThread) {
  auto a_key = RandomKey(32);
  auto b_key = RandomKey(32);
  LogEncryptor a(a_key, "a");
  LogEncryptor b(b_key, "b");
  for (int i = 0; i < 6; ++i) {
    // This order switches key in both directions and also repeats one (i = 2 and 3). Both keys
    // have 32 bytes, so a context that noticed only a change of size would go on using the wrong
    // one.
    const bool use_a = i % 3 != 1;  // a, b, a, a, b, a
    auto env = (use_a ? a : b).EncryptLogPayload(SamplePayload("record " + std::to_string(i)));
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(Open(use_a ? a_key : b_key, *env), models::ToJson(SamplePayload("record " + std::to_string(i))));
  }
}

// Nonces are drawn ahead per thread; a forked child must not hand out the
// ones its parent is about to use.
TEST(LogEncryptor, ForkedChildDrawsItsOwnNonces) {
  auto key = RandomKey(32);
  LogEncryptor enc(key, "k");
  ASSERT_TRUE(enc.EncryptLogPayload(SamplePayload()).has_value());  // the pool is filled
  // Carries the child's nonce back, since the two processes share no memory after the fork.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through its exit status instead of assertions: a failed ASSERT would only
    // return from the test body and leave a second process running the rest of the test program.
    auto env = enc.EncryptLogPayload(SamplePayload());
    const bool ok = env && Open(key, *env) == models::ToJson(SamplePayload()) &&
                    ::write(fds[1], env->Nonce.data(), NonceSize) == static_cast<ssize_t>(NonceSize);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<uint8_t> child_nonce(NonceSize);
  // Waits until the child has written. The parent has closed its own write end, so if the child
  // exits without writing, this reads 0 bytes and fails rather than blocking.
  ASSERT_EQ(::read(fds[0], child_nonce.data(), NonceSize), static_cast<ssize_t>(NonceSize));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<std::vector<uint8_t>> parent_next;
  // Had the child used its copy of the parent's drawn nonces, its nonce would turn up among the
  // parent's next ones.
  for (int i = 0; i < 40; ++i) {
    auto env = enc.EncryptLogPayload(SamplePayload());
    ASSERT_TRUE(env.has_value());
    parent_next.insert(env->Nonce);
  }
  EXPECT_FALSE(parent_next.contains(child_nonce));
}

// Sealed on a pool, a batch keeps its order, and a failure names the first
// failing payload by position.
TEST(LogEncryptor, BatchOnAPoolKeepsOrder) {
  auto key = RandomKey(32);
  LogEncryptor enc(key, "k");
  SealPool pool(3);
  std::vector<models::LogPayload> many;
  // 100 records are above kParallelSealMin, so the pool is used; each text is different, so an
  // envelope in the wrong place shows up as a mismatch.
  for (int i = 0; i < 100; ++i) many.push_back(SamplePayload("record " + std::to_string(i)));
  auto envs = enc.EncryptLogPayloadBatch(many, &pool);
  ASSERT_TRUE(envs.has_value());
  ASSERT_EQ(envs->size(), many.size());
  std::set<std::vector<uint8_t>> nonces;
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ(Open(key, (*envs)[i]), models::ToJson(many[i]));
    nonces.insert((*envs)[i].Nonce);
  }
  EXPECT_EQ(nonces.size(), many.size());

  std::vector<models::LogPayload> bad = many;
  // The fault is in the key, not the records, so every piece fails; the error must still name
  // payload 0, whichever thread fails first.
  LogEncryptor short_key(std::vector<uint8_t>(5, 1), "k");
  auto failed = short_key.EncryptLogPayloadBatch(bad, &pool);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "failed to encrypt payload 0: failed to encrypt payload: failed to create cipher: invalid key size 5");
}

TEST(LogEncryptor, ConcurrentSealsWithoutALock) {
  auto key = RandomKey(32);
  auto other_key = RandomKey(16);
  auto enc = NewLogEncryptor(key, "k");
  auto other = NewLogEncryptor(other_key, "o");
  std::atomic<int> bad{0};
  {
    // Declared in an inner scope because jthread joins on destruction: the threads have finished
    // before `bad` is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          models::LogPayload p = SamplePayload("thread " + std::to_string(t) + " record " + std::to_string(i));
          // Makes each thread alternate between a 32-byte and a 16-byte key at shifted points:
          // thread 0 uses the other key at records 0, 3, 6 and thread 1 at 2, 5, 8.
          bool use_other = (i + t) % 3 == 0;
          auto env = (use_other ? other : enc)->EncryptLogPayload(p);
          if (!env || Open(use_other ? other_key : key, *env) != models::ToJson(p)) ++bad;
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace vembrio::crypto

namespace vembrio::crypto {
namespace {

TEST(KeyRing, ResealMovesAQueuedEnvelopeToTheCurrentKey) {
  const auto oldKey = RandomKey(32);
  const auto newKey = RandomKey(32);
  KeyRing ring;
  ring.SetCurrent(NewLogEncryptor(oldKey, "old"));
  auto env = ring.Current()->EncryptLogPayload(SamplePayload());
  ASSERT_TRUE(env) << env.error().Message();

  // An identifier that is not the current key's changes nothing, so "old" can still be retired on
  // the next line.
  EXPECT_FALSE(ring.Retire("other"));
  EXPECT_TRUE(ring.Retire("old"));
  EXPECT_EQ(ring.Current(), nullptr);
  ASSERT_NE(ring.Find("old"), nullptr);
  ring.SetCurrent(NewLogEncryptor(newKey, "new"));

  // A copy, because Reseal changes its argument and the original nonce is needed for the
  // comparison below.
  models::LogEnvelope moved = *env;
  // The shared_ptr temporaries from Current() and Find() live to the end of the full expression,
  // which keeps both encryptors alive during the call.
  ASSERT_TRUE(ring.Current()->Reseal(moved, *ring.Find("old")));
  EXPECT_EQ(moved.KeyID, "new");
  EXPECT_NE(moved.Nonce, env->Nonce);
  EXPECT_EQ(Open(newKey, moved), models::ToJson(SamplePayload()));

  // Sealed under a key other than the one named: refused, left as it was.
  models::LogEnvelope wrong = moved;
  // The envelope says "new" but is opened with the old key, so authentication fails. The message
  // names the identifier the envelope carries, not that of the encryptor passed in.
  auto st = ring.Current()->Reseal(wrong, *ring.Find("old"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("cannot open envelope sealed under key new"), std::string::npos);
  EXPECT_EQ(wrong.Payload, moved.Payload);

  // Each call pushes the previous current key onto the earlier ones. At the end k19 is current and
  // k18 is the newest earlier key, while "old" has 20 newer ones ahead of it ("new" and k0 to
  // k18), well past kMaxHeldKeys.
  for (int i = 0; i < 20; ++i) ring.SetCurrent(NewLogEncryptor(RandomKey(32), "k" + std::to_string(i)));
  EXPECT_EQ(ring.Find("old"), nullptr);  // only the latest few are held
  EXPECT_NE(ring.Find("k18"), nullptr);
}

}  // namespace
}  // namespace vembrio::crypto
