// Advisory conditions reach Python as UserWarning with stack level 0. A warning call that
// raises (a filter set to "error") stops the operation with an internal fault instead.
#pragma once

#include <string_view>

namespace lacuna::py {

// Issues a UserWarning; throws InternalFault "Something went wrong..: ..." if issuing raises.
void warn(std::string_view message);

}  // namespace lacuna::py
