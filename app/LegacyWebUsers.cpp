#include "app/LegacyWebUsers.h"

void MigrateLegacyWebUsers()
{
}
