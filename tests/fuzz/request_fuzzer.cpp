// Fuzzes the service's request decoder: any 176 bytes either fail a check or decode into
// fields that are NUL-terminated inside their limits and survive a round trip.

#include <stdint.h>
#include <string.h>

#include "fuzz_target.h"
#include "veq_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veq::wire;
  uint8_t frame[kRequestSize] = {};
  memcpy(frame, data, size < kRequestSize ? size : kRequestSize);
  Request r;
  if (decode_request(frame, &r) != Decode::kOk) return 0;
  if (strlen(r.first) > kMaxName || strlen(r.second) > kMaxName || strlen(r.text) > kMaxText) __builtin_trap();
  if (r.op < kReset || r.op > kLastOp) __builtin_trap();
  uint8_t again[kRequestSize];
  encode_request(r, again);
  Request back;
  if (decode_request(again, &back) != Decode::kOk || back.op != r.op || back.action != r.action ||
      back.reserved != r.reserved || strcmp(back.first, r.first) != 0 || strcmp(back.second, r.second) != 0 ||
      strcmp(back.text, r.text) != 0)
    __builtin_trap();
  return 0;
}
