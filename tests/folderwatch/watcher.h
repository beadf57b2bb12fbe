// Driving the folder watcher through its Java host class, and reading what the recording
// listener received.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

#include "jvm.h"
#include "mount.h"

namespace halvex_test {

// LinuxFolderWatcher's native methods, called from Java's side of JNI.
bool watcher_init();
bool watcher_shutdown();
bool add_folder(const std::string& root, jlong id);  // root as bytes
bool add_folder_utf16(const std::u16string& root, jlong id);
bool remove_folder(jlong id);

// The recording listener (tests/java/.../RecordingFolderListener).
void install_recorder();
void recorder_flag(const char* setter, bool on);  // setThrowing, setShutdownInside
void recorder_call(const char* method);           // holdNext, release
void recorder_hold_on(const std::string& line);   // the report recorded as `line` holds
std::vector<std::string> take_lines();
bool await_count(int count, int timeout_ms = 10000);
bool await_line(const std::string& line, int timeout_ms = 10000);

// Runs a shell command and fails the test when it does not succeed.
void run(const std::string& command);
// Creates a file when it is missing; writes `content`, when not empty, with one write at its
// start and no truncation, so that the kernel reports exactly one modification.
void write_file(const std::string& path, const std::string& content = "");

// A started watcher with a fresh recorder; shut down again after the test.
class WatcherTest : public JvmTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// One command of a table-driven watcher test and the reports it must produce, in order.
struct Step {
  std::string command;
  std::vector<std::string> reports;
};

// A change to watched trees: its name, what runs before the folders are registered, its steps.
struct Case {
  const char* change;
  std::string setup;
  std::vector<Step> steps;
};

}  // namespace halvex_test
