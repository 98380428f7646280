/*
 * Tests the client's connection handling, its buffer of pending replies, its log delivery, and two
 * text helpers: UTF-8 decoding with replacement and inet_aton-style IPv4 parsing. Connection tests
 * run against a simulated unit, through SimFixture or ScopedSim. Pending-reply and log tests use
 * FakePeer, which sends exactly the raw frames a test chooses, and LogSink, which collects log
 * lines so a test can wait for a count. PeerTest::sync() sends a numbered log marker and waits
 * until the sink holds it. Every frame sent before the marker is then already pending, so take(),
 * a send_cmd with zero wait, sees only what the reader has buffered.
 */
#include "quox/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "quox/exceptions.h"
#include "support/bytes.h"
#include "support/sim_fixture.h"
#include "support/wait.h"

namespace quox {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::hex;
using test::ScopedSim;
using test::SimFixture;

/// Collects log lines and lets a test wait for a given count.
struct LogSink {
  // Guards lines. The client's reader thread appends to it while the test thread reads it.
  std::mutex mu;
  // Notified on every appended line, so wait_for rechecks the count each time.
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The lambda captures this, so the sink must outlive every call the client makes to it.
  BridgeClient::LogCallback callback() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
      cv.notify_all();
    };
  }
  // Returns false if fewer than n lines arrive within the limit. The predicate form also returns
  // at once when the lines are already there.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return lines.size() >= n; });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while more lines arrive.
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

// ---------------------------------------------------------------------------
// Text helpers

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  // R is the three-byte UTF-8 replacement character. Each expected output below counts how many of
  // them an invalid input becomes.
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    Bytes in;
    std::string out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", "a" + R + "z"},                 // lone continuation byte
      {"\xC0\x80", R + R},                       // overlong NUL: each byte on its own
      {"\xED\xA0\x80", R + R + R},               // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF5\x80", R + R},                       // never a lead byte
      {"\xE1\x80" "a", R + "a"},                 // truncated: one replacement, next byte kept
      {"\xF0\x9F\x98", R},                       // truncated at the end of the line
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + R},
      {Bytes("a\0b", 3), Bytes("a\0b", 3)},      // NUL is valid text
      {"", ""},
  };
  // Each case is reported with its input, so a failure shows which sequence was handled wrongly.
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_replace(c.in), c.out) << "input " << c.in;
}

// The cases follow inet_aton's forms. With fewer than four parts, the last part fills the
// remaining bytes: "10.1.258" gives 10, 1, then 258 = 0x0102 over two bytes. "10.1" puts 1 in the
// last three bytes. A 0x prefix is hex, a leading 0 is octal (010 is 8), and "08" is not valid
// octal, so it is rejected. A text with an embedded NUL and trailing junk is rejected as a whole.
TEST(Ipv4Text, ReadsTheFormsInetAtonAccepts) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  } cases[] = {
      {"192.168.1.10", hex({0xC0, 0xA8, 0x01, 0x0A})},
      {"10.1", hex({0x0A, 0x00, 0x00, 0x01})},
      {"10.1.258", hex({0x0A, 0x01, 0x01, 0x02})},
      {"0x7f.1", hex({0x7F, 0x00, 0x00, 0x01})},
      {"010.0.0.1", hex({0x08, 0x00, 0x00, 0x01})},
      {"4294967295", hex({0xFF, 0xFF, 0xFF, 0xFF})},
      {"0.0.0.0", hex({0, 0, 0, 0})},
      {"", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"08.1.1.1", std::nullopt},
      {"unit.local", std::nullopt},
      {Bytes("1.2.3.4\0junk", 12), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ipv4_text_to_bytes(c.text), c.bytes) << c.text;
}

// ---------------------------------------------------------------------------
// Connection

class ClientTest : public SimFixture {
 protected:
  // Builds a fresh client for the fixture's unit. The timeout argument is passed straight to the
  // constructor.
  std::unique_ptr<BridgeClient> client(double timeout = 3.0) {
    return std::make_unique<BridgeClient>("127.0.0.1", port(), timeout);
  }
};

// Checks the simulated unit's default identity and settings. All three queries must share one
// connection, which is opened on first use and left open.
TEST_F(ClientTest, ReadsStatusConfigurationAndTelemetry) {
  auto c = client();
  auto status = c->get_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->hostname, "quox-0001");
  EXPECT_EQ(status->ethernet_mac, "02:51:55:4F:58:01");
  EXPECT_EQ(status->ip_address, "127.0.0.1");
  auto config = c->get_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tx_power_dbm, 20);
  auto telemetry = c->get_telemetry();
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->heap_total, 196608u);
  EXPECT_EQ(unit().connections_accepted(), 1u);
  EXPECT_TRUE(c->is_connected());
}

TEST_F(ClientTest, ConcurrentConnectsOpenOneConnection) {
  auto c = client();
  std::vector<std::thread> threads;
  // Four threads race to connect. The count of accepted connections below shows that only one
  // socket was opened and the other calls found it open.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { c->connect(); });
  for (auto& t : threads) t.join();
  // Once a connection exists, a further connect must not open another.
  c->connect();
  ASSERT_TRUE(c->get_status());
  EXPECT_EQ(unit().connections_accepted(), 1u);
}

TEST_F(ClientTest, CloseRacingAConnectLeavesAClientThatConnectsAgain) {
  // close() may come from any thread at any moment, also while another thread
  // is half-way through opening the connection; the client must still connect
  // and answer afterwards.
  auto c = client();
  // Tells the closer thread to stop. It is atomic because the loop condition reads it from that
  // thread.
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop.load()) c->close();
  });
  // A thousand connects interleave with the closer's endless closes, to hit a close that lands in
  // the middle of a connect.
  for (int i = 0; i < 1000; ++i) {
    try {
      c->connect();
    } catch (const std::exception&) {
      // A close that lands first may leave nothing to connect; not the point here.
    }
  }
  stop.store(true);
  closer.join();
  // Runs after the closer has stopped. The client must still be usable and connect again on
  // demand.
  EXPECT_TRUE(c->get_status());
}

// Eight threads query at once. Each must get a reply, and the unit must see eight separate status
// requests, so no request was merged or lost.
TEST_F(ClientTest, ConcurrentCommandsAllGetAnswers) {
  auto c = client();
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 8; ++i)
    results.push_back(std::async(std::launch::async, [&] { return c->get_status().has_value(); }));
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_EQ(unit().received(PKT_TYPE_STATUS_REQ).size(), 8u);
}

TEST(ClientConnect, RefusedConnectReportsNetworkErrorAndStaysClosed) {
  FakePeer peer;
  // The port was taken from a listener that is then stopped, so nothing listens on it and the
  // connect is refused.
  const uint16_t dead_port = peer.port();
  peer.stop_listening();
  BridgeClient c("127.0.0.1", dead_port, 1.0);
  try {
    c.connect();
    FAIL() << "connect to a closed port succeeded";
  } catch (const NetworkError& e) {
    // Only the word "refused" is required, not the full message.
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(c.is_connected());
  // Every command passes the failure on, ping included.
  EXPECT_THROW(c.get_status(), NetworkError);
  EXPECT_THROW(c.ping(), NetworkError);
  EXPECT_THROW(c.set_role(ROLE_ROUTER), NetworkError);
}

TEST(ClientConnect, ResolvesNamesToIpv4) {
  ScopedSim sim;
  // The host is a name rather than dotted text, so the client must resolve it before connecting.
  BridgeClient c("localhost", sim.port(), 3.0);
  EXPECT_TRUE(c.get_status());
}

// Scope connects when built and closes when destroyed, also when an exception unwinds it. Each
// scope opens a new connection, so the unit counts two.
TEST_F(ClientTest, ScopeConnectsAndClosesOnEveryWayOut) {
  auto c = client();
  {
    BridgeClient::Scope scope(*c);
    EXPECT_TRUE(c->is_connected());
  }
  EXPECT_FALSE(c->is_connected());
  try {
    BridgeClient::Scope scope(*c);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(c->is_connected());
  // The unit accepts on its own thread, after the client's connect has returned.
  EXPECT_TRUE(test::wait_until([&] { return unit().connections_accepted() == 2u; }))
      << unit().connections_accepted() << " connections accepted";
}

// The unit closes its side. The client learns this only through its reader, hence the wait. The
// next query must reconnect on its own, making a second accepted connection.
TEST_F(ClientTest, ReconnectsAfterTheUnitClosedTheConnection) {
  auto c = client();
  ASSERT_TRUE(c->get_status());
  unit().close_connections();
  ASSERT_TRUE(test::wait_until([&] { return !c->is_connected(); }));
  auto status = c->get_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(unit().connections_accepted(), 2u);
  EXPECT_TRUE(c->is_connected());
}

// With no reply type, send_cmd returns an empty result without waiting. wait_received then
// confirms that the frame did reach the unit.
TEST_F(ClientTest, SendWithoutReplyTypeReturnsAtOnce) {
  auto c = client();
  EXPECT_FALSE(c->send_cmd(PKT_TYPE_BOOT_PING));
  ASSERT_TRUE(unit().wait_received(1, 5.0));
  EXPECT_EQ(unit().received()[0], (Frame{PKT_TYPE_BOOT_PING, ""}));
}

// A 65536-byte payload is rejected with InvalidValueError before any connection is made.
TEST_F(ClientTest, OversizedPayloadIsRefusedBeforeConnecting) {
  auto c = client();
  EXPECT_THROW(c->send_cmd(0x42, Bytes(65536, 'x')), InvalidValueError);
  EXPECT_EQ(unit().connections_accepted(), 0u);
}

TEST_F(ClientTest, CloseDuringAWaitReturnsNoneAtOnce) {
  // The unit never answers status requests, so the query below can only end by timeout or by
  // close.
  unit().with_knobs([](sim::Knobs& k) { k.silent_types.insert(PKT_TYPE_STATUS_REQ); });
  auto c = client(30.0);
  auto waiter = std::async(std::launch::async, [&] { return c->get_status(); });
  // Waiting until the unit has the request makes sure the query is already waiting when close()
  // runs.
  ASSERT_TRUE(unit().wait_received(1, 5.0));
  c->close();
  // With a 30 s wait, only a prompt wake-up lets this finish within the test's time.
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  // A second close on an already closed client must be harmless.
  c->close();  // any number of times
}

// A query to a silent unit returns nullopt after the 0.3 s wait. ping returns true all the same,
// so it does not wait for an answer. Waiting for two received frames confirms that both were sent.
TEST_F(ClientTest, UnitThatNeverAnswers) {
  unit().with_knobs([](sim::Knobs& k) {
    k.silent_types = {PKT_TYPE_STATUS_REQ, PKT_TYPE_BOOT_PING};
  });
  auto c = client(0.3);
  EXPECT_EQ(c->get_status(), std::nullopt);
  EXPECT_TRUE(c->ping());
  EXPECT_TRUE(unit().wait_received(2, 5.0));
}

// Each case makes the unit drop the connection on one command type. The same client is reused, so
// every case also relies on it reconnecting after the previous drop.
TEST_F(ClientTest, ConnectionEndingDuringAWaitGivesCommandErrors) {
  // A unit that drops the connection instead of answering: every acknowledged
  // command reports the missing acknowledgement, queries report nothing.
  struct Case {
    unsigned type;
    std::function<void(BridgeClient&)> call;
    std::string message;
  } cases[] = {
      {PKT_TYPE_CONFIG_TARGET, [](BridgeClient& c) { c.configure_target(MODE_CLIENT, "10.0.0.2"); },
       "Device did not acknowledge config command"},
      {PKT_TYPE_SET_ROLE, [](BridgeClient& c) { c.set_role(ROLE_ROUTER); },
       "Device did not acknowledge set_role command"},
      {PKT_TYPE_SET_TX_POWER, [](BridgeClient& c) { c.set_tx_power(3); },
       "Device did not acknowledge set_tx_power command"},
      {PKT_TYPE_SET_NET_CONFIG, [](BridgeClient& c) { c.set_network_config(IP_MODE_DHCP); },
       "Device did not acknowledge set_network_config command"},
      {PKT_TYPE_SET_HOSTNAME, [](BridgeClient& c) { c.set_hostname("h"); },
       "Device did not acknowledge set_hostname command"},
      {PKT_TYPE_NETWORK_STEER, [](BridgeClient& c) { c.network_steer(); },
       "Device did not acknowledge steer command"},
      {PKT_TYPE_NETWORK_LEAVE, [](BridgeClient& c) { c.network_leave(); },
       "Device did not acknowledge leave command"},
      {PKT_TYPE_RESET_TARGET, [](BridgeClient& c) { c.reset_target(); },
       "Device did not acknowledge reset_target command"},
      {PKT_TYPE_RESET_NVRAM, [](BridgeClient& c) { c.reset_nvram(); },
       "Device did not acknowledge reset_nvram command"},
      {PKT_TYPE_REBOOT, [](BridgeClient& c) { c.restart(); },
       "Device did not acknowledge restart command"},
      {PKT_TYPE_RF_SCAN_REQ, [](BridgeClient& c) { c.scan_beacons(); },
       "Device did not respond to RF scan request"},
      {PKT_TYPE_GPIO_DIAG_REQ, [](BridgeClient& c) { c.diagnose_gpio(); },
       "Device did not respond to GPIO diagnostic request"},
  };
  auto c = client();
  for (const Case& k : cases) {
    // Replaces the closing set with just this case's type, so earlier cases' types are answered
    // normally again.
    unit().with_knobs([&](sim::Knobs& kn) { kn.close_types = {k.type}; });
    try {
      k.call(*c);
      ADD_FAILURE() << "no error for " << k.message;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), k.message);
    }
  }
  // Queries whose connection ends during the wait report nothing rather than raising.
  unit().with_knobs([](sim::Knobs& kn) {
    kn.close_types = {PKT_TYPE_STATUS_REQ, PKT_TYPE_GET_CONFIG, PKT_TYPE_TELEMETRY_REQ};
  });
  EXPECT_EQ(c->get_status(), std::nullopt);
  EXPECT_EQ(c->get_config(), std::nullopt);
  EXPECT_EQ(c->get_telemetry(), std::nullopt);
}

// ---------------------------------------------------------------------------
// Pending replies, through a peer that sends exactly what the test says.

class PeerTest : public ::testing::Test {
 protected:
  // The log callback is set before connecting, so sync markers reach the sink from the first
  // frame. accept() pairs the fake peer's side with the client's connection.
  void SetUp() override {
    client_ = std::make_unique<BridgeClient>("127.0.0.1", peer_.port(), 3.0);
    client_->set_log_callback(logs_.callback());
    client_->connect();
    ASSERT_TRUE(peer_.accept());
  }
  /// Sends a log line after everything sent so far and waits until the client
  /// has read it: every earlier frame is then in the pending list.
  void sync() {
    // A counter makes each marker unique, so a sync cannot be satisfied by an earlier marker. It
    // relies on the reader handling frames in arrival order.
    const std::string marker = "sync " + std::to_string(++syncs_);
    peer_.send_frame(PKT_TYPE_LOG_MESSAGE, marker);
    ASSERT_TRUE(logs_.wait_for(syncs_));
    // The newest line must be this marker, so no stray log line arrived after it.
    ASSERT_EQ(logs_.snapshot().back(), marker);
  }
  std::optional<Bytes> take(unsigned type, double wait = 0.0) {
    // Sends a command of type 0x42 with an empty payload, then takes a pending reply of the given
    // type, waiting up to wait seconds. With wait 0 it returns only a reply that is already
    // buffered.
    return client_->send_cmd(0x42, {}, type, wait);
  }

  FakePeer peer_;
  LogSink logs_;
  std::unique_ptr<BridgeClient> client_;
  size_t syncs_ = 0;
};

// Replies of one type are taken oldest first. A reply of another type stays pending in between and
// is still there afterwards.
TEST_F(PeerTest, OldestMatchingReplyGoesFirst) {
  peer_.send_frame(PKT_TYPE_STATUS_RESP, "first");
  peer_.send_frame(PKT_TYPE_CONFIG_RESP, "other");
  peer_.send_frame(PKT_TYPE_STATUS_RESP, "second");
  sync();
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), "first");
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), "second");
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), std::nullopt);  // wait 0: only what is pending
  EXPECT_EQ(take(PKT_TYPE_CONFIG_RESP), "other");
}

TEST_F(PeerTest, ReplyWakesItsWaiter) {
  auto waiter = std::async(std::launch::async, [&] { return take(PKT_TYPE_TELEMETRY_RESP, 30.0); });
  // Reading the client's command first ensures that the waiter is already waiting before the reply
  // is sent.
  ASSERT_EQ(peer_.read_frames(1).size(), 1u);
  peer_.send_frame(PKT_TYPE_TELEMETRY_RESP, "t");
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "t");
}

// A fake clock stamps replies when the reader buffers them. "late" arrives at 1000 and is taken at
// 1010, exactly 10 s old, so it is kept. "later" arrives at 1010 and is looked for at 1020.001,
// 10.001 s old, so it is gone.
TEST_F(PeerTest, RepliesAgeOutAfterTenSeconds) {
  std::atomic<double> now{1000.0};
  client_->set_clock([&] { return now.load(); });
  peer_.send_frame(PKT_TYPE_STATUS_RESP, "late");
  sync();
  now = 1010.0;  // exactly 10 s old: kept
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), "late");

  peer_.send_frame(PKT_TYPE_STATUS_RESP, "later");
  sync();
  now = 1020.001;
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), std::nullopt);
}

// Sixty-five replies exceed the 64 the pending list holds. The oldest, "0", is dropped, and the
// rest come out in order from "1" to "64".
TEST_F(PeerTest, KeepsOnlyTheNewest64) {
  for (int i = 0; i < 65; ++i) peer_.send_frame(PKT_TYPE_CONFIG_RESP, std::to_string(i));
  sync();
  EXPECT_EQ(take(PKT_TYPE_CONFIG_RESP), "1");  // "0" was pushed out
  for (int i = 2; i < 65; ++i) ASSERT_EQ(take(PKT_TYPE_CONFIG_RESP), std::to_string(i));
  EXPECT_EQ(take(PKT_TYPE_CONFIG_RESP), std::nullopt);
}

TEST_F(PeerTest, UnitClosingEndsAWaitAtOnce) {
  auto waiter = std::async(std::launch::async, [&] { return take(PKT_TYPE_STATUS_RESP, 30.0); });
  ASSERT_EQ(peer_.read_frames(1).size(), 1u);
  // drop() closes the peer's side. The waiter must return nullopt at once instead of waiting out
  // its 30 s.
  peer_.drop();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), std::nullopt);
}

// A reply sent just before the close must still reach the waiter. The reader buffers it before it
// reports the end of the connection.
TEST_F(PeerTest, ReplyAndCloseTogetherStillAnswerTheWaiter) {
  auto waiter = std::async(std::launch::async, [&] { return take(PKT_TYPE_STATUS_RESP, 30.0); });
  ASSERT_EQ(peer_.read_frames(1).size(), 1u);
  peer_.send_frame(PKT_TYPE_STATUS_RESP, "last words");
  peer_.drop();
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "last words");
}

// Close empties the pending list, so a reply from the old connection cannot answer a command on
// the new one.
TEST_F(PeerTest, CloseEmptiesPendingReplies) {
  peer_.send_frame(PKT_TYPE_STATUS_RESP, "stale");
  sync();
  client_->close();
  client_->connect();
  ASSERT_TRUE(peer_.accept());
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), std::nullopt);
}

TEST_F(PeerTest, SurvivesGarbageTruncationAndOversizedLengths) {
  // A fixed seed makes the noise the same on every run.
  std::mt19937 rng(1234);
  Bytes noise(200000, '\0');
  for (char& b : noise) b = static_cast<char>(rng());
  peer_.send(noise);
  // A frame cut short, then filler without start bytes long enough to complete
  // any candidate frame the noise announced, so it is judged and dropped.
  peer_.send(build_mgmt_frame(PKT_TYPE_STATUS_RESP, "cut").substr(0, 5));
  peer_.send(Bytes(MAX_MGMT_FRAME_SIZE, '\x01'));
  peer_.send_frame(PKT_TYPE_STATUS_RESP, "after");
  sync();
  std::optional<Bytes> last;
  while (auto r = take(PKT_TYPE_STATUS_RESP)) last = r;
  EXPECT_EQ(last, "after");
  // None of the bad input may end the connection.
  EXPECT_TRUE(client_->is_connected());
}

TEST_F(PeerTest, FrameWithBadCheckByteIsSkipped) {
  Bytes bad = build_mgmt_frame(PKT_TYPE_STATUS_RESP, "bad");
  // Flipping one bit of the final byte invalidates the frame's check, so the client drops it. The
  // good frame that follows must still be found.
  bad.back() ^= 0x01;
  peer_.send(bad);
  peer_.send_frame(PKT_TYPE_STATUS_RESP, "good");
  sync();
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), "good");
  EXPECT_EQ(take(PKT_TYPE_STATUS_RESP), std::nullopt);
}

// ---------------------------------------------------------------------------
// Log lines

TEST(ClientLogs, LinesBeforeTheCallbackAreDeliveredFirstAndInOrder) {
  FakePeer peer;
  BridgeClient c("127.0.0.1", peer.port(), 3.0);
  c.connect();
  ASSERT_TRUE(peer.accept());
  peer.send_frame(PKT_TYPE_LOG_MESSAGE, "one");
  peer.send_frame(PKT_TYPE_LOG_MESSAGE, Bytes("bad \xFF\xFE", 6));
  peer.send_frame(PKT_TYPE_STATUS_RESP, "marker");
  // Once the marker is taken, both lines before it have been read and buffered.
  ASSERT_EQ(c.send_cmd(0x42, {}, PKT_TYPE_STATUS_RESP, 5.0), "marker");

  LogSink sink;
  std::thread::id delivered_on;
  c.set_log_callback([&](const std::string& line) {
    // Records the thread of the first delivery, which must be the thread that set the callback.
    if (sink.snapshot().empty()) delivered_on = std::this_thread::get_id();
    sink.callback()(line);
  });
  EXPECT_EQ(delivered_on, std::this_thread::get_id());
  EXPECT_EQ(sink.snapshot(), (std::vector<std::string>{"one", "bad \xEF\xBF\xBD\xEF\xBF\xBD"}));

  peer.send_frame(PKT_TYPE_LOG_MESSAGE, "three");
  // Lines after the callback is set come from the reader, so the test waits for them.
  ASSERT_TRUE(sink.wait_for(3));
  EXPECT_EQ(sink.snapshot().back(), "three");
}

// The callback is set while two thousand lines are arriving. Each line must be delivered exactly
// once and in order, whether it was buffered before the switch or passed straight through after
// it.
TEST(ClientLogs, NoLineIsLostOrDuplicatedWhileTheCallbackIsSet) {
  FakePeer peer;
  BridgeClient c("127.0.0.1", peer.port(), 3.0);
  c.connect();
  ASSERT_TRUE(peer.accept());
  constexpr int kLines = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) peer.send_frame(PKT_TYPE_LOG_MESSAGE, std::to_string(i));
  });
  LogSink sink;
  c.set_log_callback(sink.callback());  // races with the arriving lines
  writer.join();
  ASSERT_TRUE(sink.wait_for(kLines));
  const auto lines = sink.snapshot();
  ASSERT_EQ(lines.size(), size_t{kLines});
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], std::to_string(i));
}

// close() runs on the reader thread inside its own callback, so it must not wait for the reader to
// finish. The promise records that thread, which must differ from the test thread.
TEST(ClientLogs, CloseFromTheLogCallbackDoesNotWaitForItself) {
  ScopedSim sim;
  BridgeClient c("127.0.0.1", sim.port(), 3.0);
  std::promise<std::thread::id> closed;
  c.set_log_callback([&](const std::string&) {
    c.close();
    closed.set_value(std::this_thread::get_id());
  });
  c.connect();
  ASSERT_TRUE(sim->wait_connections(1, 5.0));
  sim->send_log("bye");
  auto f = closed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  EXPECT_FALSE(c.is_connected());
}

TEST(ClientLogs, ClientDestroyedWhileItsReaderIsInACallback) {
  ScopedSim sim;
  std::promise<void> entered;
  std::promise<void> release;
  // The shared future is captured by value, so the callback keeps its own handle while it blocks.
  auto release_future = release.get_future().share();
  {
    BridgeClient c("127.0.0.1", sim.port(), 3.0);
    c.set_log_callback([&entered, release_future](const std::string&) {
      entered.set_value();
      release_future.wait();
    });
    c.connect();
    ASSERT_TRUE(sim->wait_connections(1, 5.0));
    sim->send_log("slow");
    // The reader is now blocked inside the callback, and the client goes out of scope at the
    // closing brace.
    entered.get_future().wait();
  }  // close gives up waiting for the reader and lets it go
  release.set_value();
  // The reader now ends on its own; under ASan any use of freed client state shows.
  sim->stop();
}

// The callback passed to the constructor throws on every line. The connection must survive it,
// since the query still succeeds on the first and only connection.
TEST(ClientLogs, FailingCallbackDoesNotEndTheConnection) {
  ScopedSim sim;
  BridgeClient c("127.0.0.1", sim.port(), 3.0,
                 [](const std::string&) { throw std::runtime_error("callback failed"); });
  c.connect();
  ASSERT_TRUE(sim->wait_connections(1, 5.0));
  sim->send_log("x");
  EXPECT_TRUE(c.get_status());
  EXPECT_EQ(sim->connections_accepted(), 1u);
}

}  // namespace
}  // namespace quox
