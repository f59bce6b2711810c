// Writes to a peer that has gone must fail, not end the process. TLS writes
// through OpenSSL's socket layer cannot ask for MSG_NOSIGNAL, so whoever
// makes such connections calls this first.
#pragma once

namespace brenvix {

// Sets SIGPIPE to be ignored, once per process, unless the process has
// installed a handler of its own.
void IgnoreSIGPIPE();

}  // namespace brenvix
