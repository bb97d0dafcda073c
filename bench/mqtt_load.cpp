// Load driver of the MQTT brokers, on the libmosquitto client so that every broker is measured
// with the same client: P publishers and S subscribers of one wildcard filter (each message is
// delivered S times), all connected before the timed window. Prints delivered messages per
// second.
//   mqtt_load HOST PORT QOS PUBLISHERS SUBSCRIBERS MESSAGES_PER_PUBLISHER [USER PASSWORD]

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Deliveries summed over the subscribers. The three counters are atomic because the callbacks run
// on the clients' own network threads while main polls them.
std::atomic<std::uint64_t> g_delivered{0};
std::atomic<int> g_connected{0};
std::atomic<int> g_subscribed{0};

// A refused connection has a nonzero code and is not counted, so it shows up as a timeout in
// wait_for.
void on_connect(mosquitto*, void*, int rc) {
  if (rc == 0) ++g_connected;
}
void on_subscribe(mosquitto*, void*, int, int, const int*) { ++g_subscribed; }
void on_message(mosquitto*, void*, const mosquitto_message*) { ++g_delivered; }

// Returns before the connection is up; g_connected tells when it is. The client starts with a
// clean session, and its callbacks are set before connecting so that no early acknowledgement is
// missed. The caller owns it and must disconnect it, stop its loop and destroy it.
mosquitto* make_client(const std::string& id, const char* host, int port, const char* user,
                       const char* password) {
  mosquitto* client = mosquitto_new(id.c_str(), true, nullptr);
  if (client == nullptr) {
    std::fprintf(stderr, "mosquitto_new failed\n");
    std::exit(1);
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // At QoS 1 and 2, at most 100 messages per client await acknowledgement; further ones queue
  // inside the client.
  mosquitto_max_inflight_messages_set(client, 100);
  if (user != nullptr) mosquitto_username_pw_set(client, user, password);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_subscribe_callback_set(client, on_subscribe);
  mosquitto_message_callback_set(client, on_message);
  if (mosquitto_connect_async(client, host, port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "cannot connect to %s:%d\n", host, port);
    std::exit(1);
  }
  return client;
}

// Polls every 20 ms until the counter reaches the target or the limit passes. A target of 0
// succeeds at once.
bool wait_for(const std::atomic<int>& counter, int target, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (counter.load() < target) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s HOST PORT QOS PUBLISHERS SUBSCRIBERS MESSAGES [USER PASSWORD]\n",
                 argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const int qos = std::atoi(argv[3]);
  const int publishers = std::atoi(argv[4]);
  const int subscribers = std::atoi(argv[5]);
  const int messages = std::atoi(argv[6]);
  // A user without a password (argc of 8) is ignored, and the clients connect without credentials.
  const char* user = argc > 8 ? argv[7] : nullptr;
  const char* password = argc > 8 ? argv[8] : nullptr;
  // Topics under the user name, so that namespaced brokers take them too.
  const std::string prefix = user != nullptr ? std::string(user) + "/" : std::string();
  // Must come before any other library call, and before the client threads exist.
  mosquitto_lib_init();

  std::vector<mosquitto*> subs;
  std::vector<mosquitto*> pubs;
  const int clients = publishers + subscribers;
  // All connections are started before any is awaited, so they come up side by side and share the
  // one 120 s limit below.
  for (int i = 0; i < subscribers; ++i) {
    subs.push_back(make_client("load-sub-" + std::to_string(i), host, port, user, password));
  }
  for (int i = 0; i < publishers; ++i) {
    pubs.push_back(make_client("load-pub-" + std::to_string(i), host, port, user, password));
  }
  if (!wait_for(g_connected, clients, std::chrono::seconds(120))) {
    std::fprintf(stderr, "only %d of %d clients connected\n", g_connected.load(), clients);
    return 1;
  }
  const std::string filter = prefix + "load/#";
  for (auto* s : subs) mosquitto_subscribe(s, nullptr, filter.c_str(), qos);
  // Publishing waits for the acknowledgements because the messages are not retained: one sent
  // before a subscription takes effect would never reach that subscriber.
  if (!wait_for(g_subscribed, subscribers, std::chrono::seconds(30))) {
    std::fprintf(stderr, "subscriptions were not acknowledged\n");
    return 1;
  }

  const std::string payload(64, 'x');
  // Each subscriber gets each message: 2 publishers with 1000 messages and 3 subscribers give
  // 6000. The casts come first so that the product is formed in 64 bits.
  const std::uint64_t expected =
      static_cast<std::uint64_t>(publishers) * static_cast<std::uint64_t>(messages) * subscribers;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < publishers; ++p) {
    // The index is captured by value because the loop changes it; the rest is by reference, which
    // holds because the threads are joined before those locals go.
    threads.emplace_back([&, p] {
      const std::string topic = prefix + "load/" + std::to_string(p);
      for (int m = 0; m < messages; ++m) {
        // Only an out-of-memory result is retried, after a short pause. Any other error moves on
        // to the next message and shows as a shortfall in the delivered count.
        while (mosquitto_publish(pubs[p], nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), qos, false) == MOSQ_ERR_NOMEM) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // A finished publish call has only handed the message to the client, so deliveries go on after
  // the join. This is the upper limit on waiting for them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t last = 0;
  auto last_change = std::chrono::steady_clock::now();
  while (g_delivered.load() < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now_count = g_delivered.load();
    if (now_count != last) {
      last = now_count;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change > std::chrono::seconds(3)) {
      break;  // nothing more is coming (QoS 0 messages dropped under load)
    }
  }
  // The window ends at the last growth seen, to within the 5 ms poll, so the idle wait is left
  // out: if the count last grew at 4 s and the loop gave up at 7 s, 4 s is used.
  const auto end = last_change > start ? last_change : std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(end - start).count();
  const std::uint64_t delivered = g_delivered.load();
  std::printf("qos=%d publishers=%d subscribers=%d sent=%llu delivered=%llu of %llu seconds=%.3f "
              "delivered_per_second=%.0f\n",
              qos, publishers, subscribers,
              static_cast<unsigned long long>(publishers) * messages,
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(expected),
              seconds, delivered / seconds);
  // The order matters: destroy frees the client, so its network thread must have been stopped
  // first.
  for (auto* c : subs) {
    mosquitto_disconnect(c);
    mosquitto_loop_stop(c, true);
    mosquitto_destroy(c);
  }
  for (auto* c : pubs) {
    mosquitto_disconnect(c);
    mosquitto_loop_stop(c, true);
    mosquitto_destroy(c);
  }
  mosquitto_lib_cleanup();
  return 0;
}
