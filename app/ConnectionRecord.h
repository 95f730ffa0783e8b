#pragma once
// The record of the "clist" answer (pipe "\\.\pipe\ZorvCxns"): one per
// remote connection, then one closing record. Little-endian, 312 bytes.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ConnectionRecord {
    uint8_t last; // 0: 1 in the closing record only
    uint8_t active; // 1: the connection is streaming now
    uint16_t zero0; // 2
    uint32_t address; // 4: IPv4, first octet in the lowest byte
    char16_t user[63]; // 8: zero-terminated, zero-filled
    uint16_t zero1; // 134
    char16_t object[63]; // 136: camera, group or clip
    uint16_t zero2; // 262
    int32_t kbps; // 264
    uint32_t zero3; // 268
    double framesPerSecond; // 272
    int32_t secondsConnected; // 280
    uint32_t zero4; // 284
    double connectTime; // 288: OLE automation date
    int32_t previousSeconds; // 296: the previous visit
    uint32_t units; // 300: frames sent
    uint32_t visits; // 304
    uint32_t zero5; // 308
};
#pragma pack(pop)
static_assert(offsetof(ConnectionRecord, last) == 0);
static_assert(offsetof(ConnectionRecord, active) == 1);
static_assert(offsetof(ConnectionRecord, zero0) == 2);
static_assert(offsetof(ConnectionRecord, address) == 4);
static_assert(offsetof(ConnectionRecord, user) == 8);
static_assert(offsetof(ConnectionRecord, zero1) == 134);
static_assert(offsetof(ConnectionRecord, object) == 136);
static_assert(offsetof(ConnectionRecord, zero2) == 262);
static_assert(offsetof(ConnectionRecord, kbps) == 264);
static_assert(offsetof(ConnectionRecord, zero3) == 268);
static_assert(offsetof(ConnectionRecord, framesPerSecond) == 272);
static_assert(offsetof(ConnectionRecord, secondsConnected) == 280);
static_assert(offsetof(ConnectionRecord, zero4) == 284);
static_assert(offsetof(ConnectionRecord, connectTime) == 288);
static_assert(offsetof(ConnectionRecord, previousSeconds) == 296);
static_assert(offsetof(ConnectionRecord, units) == 300);
static_assert(offsetof(ConnectionRecord, visits) == 304);
static_assert(offsetof(ConnectionRecord, zero5) == 308);
static_assert(sizeof(ConnectionRecord) == 312);

// What a connection record says, as plain values (the remote side fills it
// from its connection objects).
struct ConnectionFacts {
    bool active = false;
    uint32_t address = 0;
    QString user;
    QString object;
    int kbps = 0;
    double framesPerSecond = 0;
    int32_t secondsConnected = 0;
    double connectTime = 0;
    int32_t previousSeconds = 0;
    uint32_t units = 0;
    uint32_t visits = 0;
};

// The data record of `facts`: texts cut to 62 characters and terminated,
// every zero field zero.
ConnectionRecord MakeConnectionRecord(const ConnectionFacts& facts);
// The record that ends the answer: first byte 1, the rest zero.
ConnectionRecord ClosingConnectionRecord();

// The bytes of records, in order.
QByteArray RecordBytes(const ConnectionRecord* records, size_t count);
