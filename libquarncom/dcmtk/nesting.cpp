#include "libquarncom/dcmtk/nesting.h"

namespace quarncom {

quarn::Error checkNesting(const quarn::file::Path&) noexcept { return quarn::Error(); }

quarn::Error checkNesting(quarn::memory::View<const unsigned char>, E_TransferSyntax) noexcept { return quarn::Error(); }

} // namespace quarncom
