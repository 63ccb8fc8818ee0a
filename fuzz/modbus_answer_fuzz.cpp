// The answers of the Modbus slaves on the station's serial links: the I/O
// coprocessor's (read, write-multiple and write-single answers) and the
// energy meters'.
//
// Input: byte 0 chooses the device and the request answered, the rest is
// the answer as it came off the line.
#include <cstddef>
#include <cstdint>

#include "board/at32_link.h"
#include "board/meter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  const uint8_t* answer = data + 1;
  const size_t length = size - 1;
  switch (choice % 4) {
    case 0: {
      AT32Request read;
      read.function = 3;
      read.count = kAt32Registers;
      AT32_AnswerComplete(read, answer, length);
      AT32_HandleAnswer(read, answer, length);
      break;
    }
    case 1: {
      AT32Request write;
      write.function = 16;
      write.start = kAt32RegOutputs;
      write.count = 7;
      write.values.assign(7, 0);
      AT32_HandleAnswer(write, answer, length);
      break;
    }
    case 2: {
      AT32Request single;
      single.function = 6;
      single.start = static_cast<uint16_t>(choice);
      single.values.assign(1, choice);
      AT32_HandleAnswer(single, answer, length);
      break;
    }
    default: {
      const MeterBlock& block = MeterRegisterTable[(choice / 4) % MeterRegisterTable.size()];
      MeterRequest request;
      request.slave = static_cast<uint8_t>(1 + (choice / 64) % 2);
      request.start = block.start;
      request.count = block.count;
      meter_handle_answer(request, answer, length);
      break;
    }
  }
  return 0;
}
