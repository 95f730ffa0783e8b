/*
 * Copies what a send needs out of the shared state while holding m_mutex, then hands the work over
 * with the lock released, so a slow hand-over does not hold up other callers. The publishing
 * methods replace a slot's fields together under the same lock, so a sender sees a whole slot or
 * an empty one. A send's result comes from the hand-over and does not tell whether bytes left the
 * socket.
 */
#include "sources/XServerLink.h"

#include "sources/VeoSocket.h"

bool XServerLink::Connected() const
{
    std::lock_guard lock(m_mutex);
    return m_connected;
}

bool XServerLink::HasSocket(Socket which) const
{
    std::lock_guard lock(m_mutex);
    return m_slots[which].exists;
}

bool XServerLink::Send(Socket which, const QByteArray& bytes) const
{
    Slot slot;
    {
        std::lock_guard lock(m_mutex);
        slot = m_slots[which];
    }
    if (!slot.exists || bytes.isEmpty())
        return false;
    // The lambda may run after this call has returned, so it captures the pointer and its own copy
    // of the bytes, not the local slot.
    zk::AsyncSocket* socket = slot.socket;
    return slot.poster.Post([socket, bytes] {
        // Whole or not at all: a send queue without room for all of it
        // drops the message.
        const size_t room = zk::AsyncSocket::kSendQueueCap - socket->QueuedBytes();
        if (size_t(bytes.size()) <= room)
            socket->Send(bytes.constData(), int(bytes.size()));
    });
}

bool XServerLink::SendVeoPtz(uint8_t value) const
{
    Slot slot;
    {
        std::lock_guard lock(m_mutex);
        slot = m_slots[kVeo];
    }
    if (!slot.exists)
        return false;
    // Only a CVeoSocket is published in this slot (RegisterVeoFamily).
    auto* socket = static_cast<CVeoSocket*>(slot.socket);
    return slot.poster.Post([socket, value] { socket->SendPtz(value); });
}

bool XServerLink::SendRtspSetParameter(const QString& text) const
{
    IpCamRtspSender sender;
    {
        std::lock_guard lock(m_mutex);
        if (!m_rtsp)
            return false;
        sender = m_rtspSender;
    }
    return sender.Send(text);
}

void XServerLink::SetConnected(bool connected)
{
    std::lock_guard lock(m_mutex);
    m_connected = connected;
}

void XServerLink::Publish(Socket which, zk::AsyncSocket& socket)
{
    std::lock_guard lock(m_mutex);
    m_slots[which] = {true, socket.GetPoster(), &socket};
}

void XServerLink::PublishRtsp(IpCamRtspSender sender)
{
    std::lock_guard lock(m_mutex);
    m_rtsp = true;
    m_rtspSender = std::move(sender);
}

void XServerLink::Withdraw(Socket which)
{
    std::lock_guard lock(m_mutex);
    m_slots[which] = {};
}

void XServerLink::WithdrawAll()
{
    std::lock_guard lock(m_mutex);
    m_slots = {};
    // SendRtspSetParameter looks at m_rtsp alone before using m_rtspSender, so the two are cleared
    // together. m_connected stays as it was.
    m_rtsp = false;
    m_rtspSender = {};
}
