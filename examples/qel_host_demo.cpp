// A framework program on qel that hosts one child of itself. Run as "daemon", it asks its VM host
// (the "vmhost" machine) with the command "uploadVM" to start this program again in "work" mode
// with a "greeter" machine and a greeting; the child boots the machine, which prints the greeting
// and reports itself ready to its host; once it is, and the daemon has published on Storm (below),
// the daemon deletes the VM (the host tells the child to quit) and stops. SIGTERM or SIGINT stop the daemon early, the same clean way. A child that
// is not ready within kReadyWaitMs (or an upload that failed) stops the daemon with exit
// code 1 and a line saying what it waited for, instead of waiting for ever.
//
// Meanwhile the daemon's host runs a Storm broker on 127.0.0.1:kStormPort, and a Storm client of
// the daemon's own publishes a counter there until the stop; the client is released in
// onReactorStop, while its last publications are still being written.
//
// usage: qel_host_demo daemon        (the daemon writes its VM table qel_host_demo.db here)
//
// Threads: main, every qel::Service hook and the host's commands run on the main thread, which is
// the service's reactor; machines start on the scheduler's workers and hand their work for the
// reactor to it as tasks.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "qel/qdp_storm.h"
#include "qel/qds_schema.h"
#include "qel/qel_dblock.h"
#include "qel/qel_handler.h"
#include "qel/qel_log.h"
#include "qel/qel_mbpool.h"
#include "qel/qel_process.h"
#include "qel/qel_service.h"
#include "qel/qel_smartptr.h"
#include "qel/qel_subprocess.h"
#include "qel/qel_task.h"
#include "qel/qel_time.h"
#include "qel/qel_timer.h"
#include "qel/qvm.h"

namespace {

using qel::RefBlock;
using qel::SmartPtr;

const char kType[] = "greeter";
const char kName[] = "greeter1";
// A status bit of the child's own: its machine runs. Bit 1 (stopped on request) and bit 2 (the
// child runs) belong to the host.
const uint32_t kReadyStatus = 4;
// How long the daemon waits for its child to be ready after the upload. The child's start takes
// well under 10 s even under a sanitizer with every processor busy; a child that has not reported
// by then never will (its query and its report are not repeated), so the daemon says so and ends
// rather than wait without bound.
const uint64_t kReadyWaitMs = 30000;
// The host's Storm broker listens here (loopback only), and the publisher connects to it.
const uint16_t kStormPort = 22660;
// A burst of publications every 10 ms keeps the connection busy: at the stop, writes are still
// on their way.
const int kPublishEveryMs = 10;
const int kPublishBurst = 50;

// A block holding bytes, for an upload.
RefBlock textBlock(const std::string& text) {
  static qel::ObjectCounter counter("qel_host_demo");
  RefBlock block = qel::BlockPool::acquire_dblock(text.size(), counter);
  memcpy(block.wr_ptr_cow(), text.data(), text.size());
  block.wr_ptr(static_cast<int>(text.size()));
  return block;
}

// The arguments of a host command: tagged qds values packed one after another.
template <class... V>
RefBlock packArgs(const V&... values) {
  static qel::ObjectCounter counter("qel_host_demo");
  const int size = qel::qdp::qds_pack_multi(nullptr, 0, nullptr, true, values...);
  if (size <= 0) return RefBlock();
  RefBlock block = qel::BlockPool::acquire_dblock(static_cast<size_t>(size), counter);
  const int packed = qel::qdp::qds_pack_multi(block.wr_ptr_cow(), size, nullptr, true, values...);
  if (packed > 0) block.wr_ptr(packed);
  return block;
}

// The answer of a host command: its code is the length of its body, the body holds one int (0
// or a negative code); a negative code alone means the command failed before it answered.
int printResult(const char* command, int code, const RefBlock& body) {
  int result = code;
  if (code > 0) qel::qdp::qds_unpack_multi(body.rd_ptr(), static_cast<int>(body.length()), nullptr, true, result);
  printf("daemon: %s %s -> reply code %d (its body's length), result %d\n", command, kName, code, result);
  fflush(stdout);
  return result;
}

// The child's machine: prints what it was uploaded with and reports itself ready.
class Greeter : public qel::qvm::Machine {
 public:
  Greeter(const std::string& name, const SmartPtr<qel::qvm::VirtualMachineStub>& stub, const RefBlock& upload)
      : qel::qvm::Machine(name, stub), greeting_(reinterpret_cast<const char*>(upload.rd_ptr()), upload.length()) {}

  int start() override {
    printf("%s (pid %d, parent %d): %s\n", vm_name().c_str(), static_cast<int>(getpid()),
           static_cast<int>(getppid()), greeting_.c_str());
    fflush(stdout);
    // The parent link belongs to the service's reactor thread; this runs on a worker.
    qel::Service* service = qel::Service::instance();
    service->delegate(false, "greeter ready", [service]() {
      qdp_base::qvm_t vm = service->options().vm;
      vm.vmstatus |= kReadyStatus;
      service->updateVMStatus(vm);  // request 66 to the host
    });
    return 0;
  }
  void stop() override {}
  int call_dblock(long, const std::string&, RefBlock&, int, const qel::qvm::ReplyFn&) override { return -1; }

 private:
  std::string greeting_;
};

// The machine types a process can boot, registered while the program loads.
qel::qvm::VirtualMachineRegister greeter_type(
    kType, [](const qdp_base::qvm_t& vm, const SmartPtr<qel::qvm::VirtualMachineStub>& stub, RefBlock& upload) {
      return SmartPtr<qel::qvm::Machine>(new Greeter(vm.vmname, stub, upload));
    });

class DemoService : public qel::Service {
 public:
  DemoService() : qel::Service("qel_host_demo") {}

  // The daemon role watches no signal by itself: without these, SIGTERM would end the process
  // at once and leave the host's children to the kernel's parent-death signal.
  bool onDaemonStart() override {
    const int signums[2] = {SIGTERM, SIGINT};
    for (int i = 0; i < 2; ++i) {
      signals_[i] = new qel::Signal(SmartPtr<qel::Reactor>(this), signums[i], [this](int) {
        printf("daemon: signal, stopping\n");
        fflush(stdout);
        shutdownDaemonAndWorker();
      });
      signals_[i]->start();
    }
    if (!qel::Service::onDaemonStart()) return false;
    // The broker starts on a worker; until it listens the client retries every second, and
    // until it is registered publish refuses (-1) and nothing is sent.
    auto registered = [] {
      printf("daemon: publisher registered with the broker\n");
      fflush(stdout);
    };
    publisher_ = new qel::qdp::StormClient(SmartPtr<qel::Reactor>(this), "qel_host_demo", "", qel::Any(0), nullptr,
                                           nullptr, registered, std::function<void()>());
    publisher_->connect("127.0.0.1", kStormPort);
    publish_timer_ = scheduleTimer(SmartPtr<qel::TaskQueue>(), kPublishEveryMs, true, [this](qel::Timer*) {
      // On the topic named by the client's own id, as the host publishes its log lines.
      const int64_t topic = publisher_->getClientId();
      for (int i = 0; topic != 0 && i < kPublishBurst; ++i)
        if (publisher_->publishMessage(topic, std::string("count"), ++counter_) >= 0) ++published_;
    });
    return true;
  }

  // Every second on the reactor thread: first the host's own check, then this demo's steps.
  void onTimer() override {
    qel::Service::onTimer();
    SmartPtr<qel::SubProcessHost> host = hostMachine();
    if (!isDaemonProcess() || !host) return;
    if (!uploaded_) {
      uploaded_ = true;
      uploaded_at_ = qel_tick();
      qdp_base::qvm_t vm;
      vm.vmtype = kType;
      vm.vmname = kName;
      vm.vmport = 65535;  // the child opens no remote-call listener
      RefBlock args = packArgs(vm, textBlock("hello from the daemon"), false);
      host->call_dblock(0, "uploadVM", args, 5000, [this](int code, RefBlock&& body) {
        if (printResult("uploadVM", code, body) != 0) upload_failed_ = true;
      });
      return;
    }
    SmartPtr<qel::Process> child;
    const bool found = host->querySubProcess(kName, child) == 0;
    if (!found || (child->processInfo().vmstatus & kReadyStatus) == 0) {
      const uint64_t waited = qel_tick() - uploaded_at_;
      if (!upload_failed_ && waited < kReadyWaitMs) return;
      if (found) {
        printf("daemon: %s not ready after %llu ms (pid %d, status %u), stopping\n", kName,
               static_cast<unsigned long long>(waited), static_cast<int>(child->processInfo().pid),
               static_cast<unsigned>(child->processInfo().vmstatus));
      } else {
        printf("daemon: %s not hosted after %llu ms, stopping\n", kName, static_cast<unsigned long long>(waited));
      }
      fflush(stdout);
      failed_ = true;
      shutdownDaemonAndWorker();
      return;
    }
    // The publisher may still be waiting for the broker (its connect retries every second), and
    // a child can be ready before that: the stop waits for the first publications too.
    if (published_ == 0 && qel_tick() - uploaded_at_ < kReadyWaitMs) return;
    printf("daemon: %s is ready, deleting it and stopping\n", kName);
    fflush(stdout);
    RefBlock args = packArgs(std::string(kName));
    host->call_dblock(0, "deleteVM", args, 5000,
                      [](int code, RefBlock&& body) { printResult("deleteVM", code, body); });
    shutdownDaemonAndWorker();
  }

  // The loop has ended: everything made on the reactor in onDaemonStart is closed and let go
  // here, while this is still the reactor's thread.
  void onReactorStop() override {
    for (SmartPtr<qel::Signal>& sig : signals_) {
      if (sig) sig->close();
      sig = nullptr;
    }
    if (publish_timer_) publish_timer_->cancel();
    publish_timer_ = nullptr;
    if (publisher_) {
      printf("daemon: published %llu messages on Storm, releasing the publisher\n",
             static_cast<unsigned long long>(published_));
      fflush(stdout);
    }
    publisher_ = nullptr;  // its destructor stops it: timer cancelled, connection closed
    qel::Service::onReactorStop();
  }

  // After a worker's loop ended (the host sent "QUIT"): a clean exit.
  bool onWorkerStop() override { return true; }

  // The daemon gave up on its child.
  bool failed() const { return failed_; }

 private:
  SmartPtr<qel::Signal> signals_[2];
  SmartPtr<qel::qdp::StormClient> publisher_;
  SmartPtr<qel::Timer> publish_timer_;
  uint64_t counter_ = 0;    // the last value published
  uint64_t published_ = 0;  // publications the client took
  bool uploaded_ = false;
  bool upload_failed_ = false;
  uint64_t uploaded_at_ = 0;  // qel_tick() at the upload
  bool failed_ = false;
};

}  // namespace

int main(int argc, const char** argv) {
  // Before anything logs: without qel_init and qlg_init no line is written anywhere.
  qel_init();
  qlg_param log = {"qel_host_demo", 0, "log", ""};  // files in "log" beside the executable
  qlg_init(nullptr, &log);
  qlg_setlevel(2);

  // The machines' queues run on the scheduler's workers: made and active before initStub, or
  // every boot fails ("boot vmhost failed").
  SmartPtr<qel::Scheduler> scheduler(new qel::Scheduler());
  scheduler->active(2);
  // Services, reactors and machines are counted objects: on the heap, held by SmartPtr. A derived
  // one is passed where a SmartPtr of its base is wanted as SmartPtr<Base>(p.get()), which shares
  // the object's one count.
  SmartPtr<DemoService> service(new DemoService());
  service->hostContext().dbfile = "qel_host_demo.db";
  service->hostContext().inheritstdio = true;  // the child prints to this program's output
  service->hostContext().listenaddr = "127.0.0.1";
  service->hostContext().stormport = kStormPort;  // the host boots a broker and a Storm client
  qel::qvm::VirtualMachineStub::instance()->initStub(scheduler, SmartPtr<qel::Reactor>(service.get()), "");

  int code = service->main(argc, argv);
  if (code == 0 && service->failed()) code = 1;
  scheduler->stop();
  qlg_fini();
  qel_fini();
  return code;
}
