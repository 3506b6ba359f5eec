/*
 * Spends the download token unless the answer started as 206 or 304: just before a sent file's
 * last byte, else on destruction.
 */
#include "server/token_use.h"

namespace pelmor::server {

TokenUse::~TokenUse() {
  if (!keepsToken()) spend();  // forgetting twice does no harm
}

Status TokenUse::SendFile(int fd, int64_t offset, int64_t count) {
  if (keepsToken()) return w_.SendFile(fd, offset, count);
  if (count > 1) {
    if (auto st = w_.SendFile(fd, offset, count - 1); !st) return st;
    offset += count - 1;
    count = 1;
  }
  spend();
  return w_.SendFile(fd, offset, count);
}

}  // namespace pelmor::server
