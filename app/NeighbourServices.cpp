#include "app/NeighbourServices.h"

#include "app/RegistryHelpers.h"

CCameraGroup::CCameraGroup(QString groupName, zk::Clock& clock)
    : name(std::move(groupName))
    , m_clock(clock)
    , m_subscribers(std::make_shared<zk::live::SubscriberList>(clock.NowMs32()))
{
}

CCameraGroup::~CCameraGroup()
{
    // Clients still holding the list find it closed and empty.
    m_subscribers->DropAll(true);
}

bool CCameraGroup::HandOutComposite(const zk::live::FramePtr& composite)
{
    if (!composite || m_subscribers->Count() == 0)
        return false;
    const int quality = int(GetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("castquality"), 85, KeyOpen::ExistingOnly));
    return m_subscribers->HandOut(composite, quality, m_clock.NowMs32());
}
