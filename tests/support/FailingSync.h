#pragma once
// A folder's sync that fails as a failing disk's does: the one fault of a save that
// real file systems cannot be made to show on demand. Linking FailingSync.cpp into a
// test puts its fsync in front of the C library's.
namespace tb::test {

// While on, fsync of a folder fails with EIO; files sync as always. Any thread.
void failFolderSyncs(bool on);

}  // namespace tb::test
