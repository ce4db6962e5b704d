// An in-memory USB device that records every operation and plays canned answers.
#pragma once

#include "src/winusb.h"

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvex::core::testing {

struct UsbCall {
    enum Kind { Control, Bulk, ResetPipe, ResetDevice, SetTimeout };
    Kind kind;
    bool in = false;
    int32_t endpoint = 0;      // bulk and pipe reset
    uint8_t request = 0;       // control
    uint16_t value = 0;        // control
    uint16_t index = 0;        // control
    uint32_t length = 0;       // bytes asked for
    const void* buffer = nullptr;  // where the bytes came from or went to
    std::vector<uint8_t> data;     // bytes sent, or bytes delivered
    uint32_t timeout = 0;          // the device's timeout while the call ran
    std::thread::id thread;
};

class FakeUsbDevice : public UsbDevice {
public:
    FakeUsbDevice() : UsbDevice(0x2a9d, 0x7e41) {}

    void open() override {}
    void close() override {}

    void controlTransfer(bool in, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                         uint32_t length) override
    {
        UsbCall call = start(UsbCall::Control, in);
        call.request = request;
        call.value = value;
        call.index = index;
        call.length = length;
        call.buffer = data;
        if (in) {
            std::vector<uint8_t> answer = controlAnswers[{request, value}];
            answer.resize(length);
            std::memcpy(data, answer.data(), length);
            call.data = answer;
        } else {
            call.data.assign(data, data + length);
        }
        finish(std::move(call));
    }

    void bulkTransfer(bool in, int32_t endpoint, uint8_t* data, int32_t length) override
    {
        UsbCall call = start(UsbCall::Bulk, in);
        call.endpoint = endpoint;
        call.length = static_cast<uint32_t>(length);
        call.buffer = data;
        if (in) {
            for (int32_t i = 0; i < length; ++i)
                data[i] = static_cast<uint8_t>(nextInByte++);
            call.data.assign(data, data + length);
        } else {
            call.data.assign(data, data + length);
        }
        finish(std::move(call));
    }

    void resetPipe(bool in, int32_t endpoint) override
    {
        UsbCall call = start(UsbCall::ResetPipe, in);
        call.endpoint = endpoint;
        finish(std::move(call));
    }

    void resetDevice() override { finish(start(UsbCall::ResetDevice, false)); }

    void setTimeout(uint32_t milliseconds) override
    {
        UsbCall call = start(UsbCall::SetTimeout, false);
        call.length = milliseconds;
        finish(std::move(call));
        timeout = milliseconds;
    }

    uint32_t getTimeout() override { return timeout; }

    std::vector<UsbCall> takeCalls()
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        return std::exchange(calls, {});
    }

    // Answers of IN control requests, by request and value; missing bytes are 0.
    std::map<std::pair<uint8_t, uint16_t>, std::vector<uint8_t>> controlAnswers;
    // Called before each operation is recorded; throw from it to make the operation fail.
    std::function<void(const UsbCall&)> fault;
    // Called after a bulk transfer, outside any lock of the fake: lets another thread run.
    std::function<void()> afterBulk;
    uint32_t timeout = 1000;

private:
    UsbCall start(UsbCall::Kind kind, bool in)
    {
        UsbCall call;
        call.kind = kind;
        call.in = in;
        call.timeout = timeout;
        call.thread = std::this_thread::get_id();
        return call;
    }

    void finish(UsbCall call)
    {
        if (fault)
            fault(call);
        const bool bulk = call.kind == UsbCall::Bulk;
        {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls.push_back(std::move(call));
        }
        if (bulk && afterBulk)
            afterBulk();
    }

    std::mutex callsMutex;  // guards calls: threads of the concurrency test record side by side
    std::vector<UsbCall> calls;
    uint8_t nextInByte = 1;
};

}  // namespace orvex::core::testing
