#pragma once

// A file layer for the store's connections: the platform's default one,
// except that on a write-ahead journal each new frame (its 24-byte header
// and its page) goes to the file in one write call instead of two.
//
// The engine writes a frame as its header, then at once its page, and makes
// a commit visible only after the last page of it is written; so the header
// can wait for its page with nothing else seeing the gap. A header is held
// only when it directly continues the write before it on the same file
// handle (a new frame at the end of the journal); any other call on the
// handle (a read, a sync, a truncation, a close, a write elsewhere) writes a
// held header out first. Rewritten headers (the engine re-chains checksums
// after a page was written twice in one transaction) follow a read of their
// frame, so they are never held and reach the file before the commit is
// visible. What lands in the file is byte for byte what the default layer
// writes, in the same order.
//
// On this kind of host a system call costs as much as copying a page, and a
// batch commit or acknowledgement writes one frame per page it changes.

namespace vembrio::queue {

// Name of the layer, registered (once) on the first call; nullptr when it
// could not be registered, in which case the engine's default is used.
const char* FrameWriteVfsName();

}  // namespace vembrio::queue
