// Process markers: one small file per child process that ties its process id to the VM's name and
// to the process's start time as the kernel counts it, so that a reused process id is never taken
// for the child it once was. Any thread; the functions keep no state. A marker is written whole
// beside its place and renamed there, so a reader sees one writer's complete marker or another's,
// never a part of one, however writers (a host and its child) overlap. Nothing throws: failures
// are false (or nothing) and are logged at level 3 where the functions below say so.
//
// Marker directory: "/run/user/<uid>/qel" when "/run/user/<uid>" is a directory (not a link) owned
// by the calling user, else "/tmp/qel-<uid>"; always mode 0700 and owned by the user. A directory
// that belongs to another user is never used and never changed.
// Marker file: "<dir>/<pid>.name", mode 0600, holding "<vmname>\n<start ticks>\n".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace qel {
namespace process_marker {

// True when path is a directory, not a symbolic link, owned by the calling user.
bool isOwnedDir(const std::string& path);
// The marker directory for the real user id (see above); it need not exist.
std::string markerDir();
// Makes sure the marker directory exists, is owned by the user and has mode 0700 (a wider mode is
// narrowed). False, logged at level 3, when it cannot be made or is not the user's own directory.
bool ensureMarkerDir();
// markerDir() + "/" + pid + ".name".
std::string markerPath(uint64_t pid);
// Removes trailing carriage returns in place.
void trimMarkerLineEnd(std::string& line);
// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot) as the decimal text found
// there. Fields are counted after the last ") " of the line, so a command name holding blanks or
// parentheses does not shift them. False when the file or the field is missing.
bool processStartTicks(uint64_t pid, std::string& ticks);
// Writes all length bytes to fd, retrying after EINTR; false on any other error or a 0 write.
bool writeAll(int fd, const void* data, size_t length);
// Writes the marker of pid naming vmname with the process's current start ticks: a temporary file
// "<marker>.XXXXXX" in the marker directory, renamed over the marker. False for pid 0, an empty
// vmname, no marker directory, unreadable start ticks, or a failed open, write, close or rename
// (the temporary file is deleted; a marker already there stays as it was).
bool writeNameMarker(uint64_t pid, const std::string& vmname);
// Deletes the marker of pid; errors are ignored.
void removeNameMarker(uint64_t pid);
// True when the marker of pid names vmname and its stored start ticks equal the process's current
// ones. Every outcome is logged at level 2.
bool isNameMarkerMatched(uint64_t pid, const std::string& vmname);
// Reads the process id from a marker file name "<digits>.name". Only decimal digits, a value from
// 1 to 4194303 (the kernel's process id range): a sign, blank or larger value would make a later
// kill(pid, 0) probe a process group or every process. pid is set only on success.
bool parseMarkerPid(const char* name, uint64_t& pid);
// Deletes every marker whose process no longer exists (kill(pid, 0) fails with ESRCH), and every
// temporary marker file "<pid>.name.XXXXXX" of such a process that a writer left unrenamed;
// other entries and markers of live processes, also those of other users' processes, remain.
void cleanupStaleNameMarkers();

}  // namespace process_marker
}  // namespace qel
