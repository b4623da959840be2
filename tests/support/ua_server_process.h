// Runs the test OPC UA server (tests/support/ua_test_server) as a child process for the life of
// the object, and names the nodes it serves. Construct and destroy on one thread: the child is
// also sent SIGTERM when the thread that started it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vexo_test {

// The test server's address space: namespace "urn:vexo:test" (index 2), string node ids.
namespace ua_test {
constexpr const char* kNamespaceUri = "urn:vexo:test";
constexpr uint16_t kNs = 2;

// Object under Objects (Organizes); its variables are HasComponent children.
constexpr const char* kPlant = "Plant";
constexpr const char* kDouble = "Plant.Double";          // Double 21.5, read/write
constexpr const char* kFloat = "Plant.Float";            // Float 1.5, read/write
constexpr const char* kInt32 = "Plant.Int32";            // Int32 -42, read/write
constexpr const char* kBoolean = "Plant.Boolean";        // Boolean true, read/write
constexpr const char* kString = "Plant.String";          // String "hello", read/write
constexpr const char* kUInt64 = "Plant.UInt64";          // UInt64 2^64 - 2048, read/write
constexpr const char* kDateTime = "Plant.DateTime";      // DateTime kFixedTimeTicks, read/write
constexpr const char* kUtcTime = "Plant.UtcTime";        // UtcTime kFixedTimeTicks, read/write
constexpr const char* kDoubleArray = "Plant.DoubleArray";  // Double[] {1.5, 2.5, 3.5}, read/write
constexpr const char* kGuid = "Plant.Guid";              // Guid kGuidText, read-only
constexpr const char* kReadOnly = "Plant.ReadOnly";      // Double 7.25, read-only
constexpr const char* kCounter = "Plant.Counter";        // Int32 from 0, +1 every 100 ms, read-only
// Data sources (Double, read-only) that answer the same data value on every read.
constexpr const char* kFixedTime = "Plant.FixedTime";    // 12.5, Good, source time kFixedTimeTicks
constexpr const char* kZeroTime = "Plant.ZeroTime";      // 13.5, Good, source time 0 (1601-01-01)
constexpr const char* kUncertain = "Plant.Uncertain";    // 3.5, UncertainInitialValue, kFixedTimeTicks
constexpr const char* kBad = "Plant.Bad";                // 4.5, BadSensorFailure, kFixedTimeTicks
constexpr const char* kNoValue = "Plant.NoValue";  // no value, status BadWaitingForInitialData
// Only on a server started with slow_read_ms: Double 5.5, read-only, each read that long.
constexpr const char* kSlow = "Plant.Slow";

// Folder (FolderType) under Objects with seven children (Organizes, HasComponent for the method).
constexpr const char* kFolder = "Folder";
constexpr const char* kFolderTemperature = "Folder.Temperature";  // Double 20.5, read/write
constexpr const char* kFolderPressure = "Folder.Pressure";        // Float 1.25, read-only
constexpr const char* kFolderName = "Folder.Name";                // String "line 1", read-only
constexpr const char* kFolderLeaf = "Folder.Leaf";                // Object without children
constexpr uint32_t kFolderNumeric = 5001;                          // ns=2;i=5001 Int32 7, read-only
constexpr const char* kGuidText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";  // also GuidObject's id
constexpr const char* kFolderReset = "Folder.Reset";              // Method, does nothing
constexpr int kFolderChildren = 7;

// 2024-01-02T03:04:05.678Z: OPC UA ticks, and milliseconds since 2000-01-01 00:00 UTC.
constexpr int64_t kFixedTimeTicks = 133486382456780000LL;
constexpr int64_t kFixedTimeMsec2000 = 757479845678LL;
}  // namespace ua_test

class UaServerProcess {
 public:
  // kBulk adds the folder "Bulk" with 1024 Double variables "Bulk.0000" to "Bulk.1023".
  enum class Mode { kNormal, kRefuseSubscriptions, kBulk };

  // Starts the server and waits (30 s at most) for the port it prints, then (30 s at most) until
  // it has opened a session for a patient client. started() tells whether it came up; error()
  // says why not.
  explicit UaServerProcess(Mode mode = Mode::kNormal);
  // The same on a given port (0: the system picks one), e.g. to bring a stopped server back.
  UaServerProcess(Mode mode, uint16_t port);
  // How a server behaves besides its mode; 0 leaves a behaviour out.
  struct Options {
    Mode mode = Mode::kNormal;
    uint16_t port = 0;
    int slow_read_ms = 0;      // adds ua_test::kSlow, whose reads take that long (the server waits)
    int keep_alive_count = 0;  // grants every subscription this many keep-alives
    int stall_ms = 0;          // the server stalls this long once a second (late keep-alives)
  };
  explicit UaServerProcess(const Options& options);
  ~UaServerProcess();
  UaServerProcess(const UaServerProcess&) = delete;
  UaServerProcess& operator=(const UaServerProcess&) = delete;

  bool started() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "opc.tcp://127.0.0.1:PORT/".
  std::string url() const;

  // SIGTERM, then waits for the child (SIGKILL after 30 s). Returns its exit code (0 after a
  // clean shutdown), 128 + the signal that ended it, or -1 when no child runs.
  int stop();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// Calls connect until ok(its result) holds, for 90 s at most, and returns the last result. The
// library gives a server 200 ms (or half the sampling period) to open a connection and fails a
// source that misses it; on a busy machine a first attempt may lose that race, so a test that
// needs a connected source allows it the attempts a patient application would make. Under the
// sanitizers on a machine at load 50 the handshake's five round trips miss 200 ms for half a
// minute and more at a time, hence the room.
template <class Connect, class Ok>
auto connect_patiently(Connect connect, Ok ok) -> decltype(connect()) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto result = connect();
  while (!ok(result) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    result = connect();
  }
  return result;
}

// vexo_source_create (type OPC UA) tried as connect_patiently does: the handle, or -1.
int64_t create_source(int64_t instance, const std::string& url, int sample_msec);

// The server program: $VEXO_BUILD_DIR/tests/support/ua_test_server/vexo_ua_test_server, or the
// path this build put it at when VEXO_BUILD_DIR is not set.
std::string ua_test_server_path();

}  // namespace vexo_test
