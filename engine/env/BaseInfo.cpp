#include "env/BaseInfo.h"

namespace Quorlen {

void BaseInfo::refresh() { os_type = kOsType; }

}  // namespace Quorlen
