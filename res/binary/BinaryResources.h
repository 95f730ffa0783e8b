#pragma once
// The program's BINARY resources by id (the PTZ protocol table, 322; the camera
// make table, 323; the SMS carrier table, 327; the default keyboard table,
// 442).

#include <QByteArray>

namespace zk {

// The bytes of BINARY resource `id`; empty when there is none.
QByteArray LoadBinaryResource(unsigned id);

} // namespace zk
