// The stream's log texts: the packet and data-check lines that go through
// LogResult, and the two hexadecimal dumps added to the log directly.
#pragma once

#include <QString>
#include <cstdint>

namespace nkm7 {

// " Приняты данные : 990слов.   Полный счётчик: 5000слов."
QString PacketLine(int32_t Received, int32_t TotalWords);

// "Проверка Данных:   990"
QString DataCheckLine(int32_t Checked);

// The dump of a packet shorter than requested, as one '\n'-joined block: the
// error line, the column header and one row for each index within 16 of the
// end of the packet. Indexes outside the buffers get no row, so nothing
// outside them is read whatever the count. TotalWords already includes this
// packet.
QString ShortPacketDump(const uint32_t* DataWords, const uint32_t* MarkWords, int32_t Received,
                        int32_t TotalWords);

// The dump of a failed data check, as one '\n'-joined block: the error line
// and the rows of indexes 0 to 2001.
QString DataCheckDump(const uint32_t* DataWords, const uint32_t* MarkWords, int32_t LastError,
                      int32_t Checked);

}  // namespace nkm7
