// The user's number format, for the core that does not see the toolkit (dates: DateTime.h).
#pragma once

namespace platform {

// The user's decimal separator (the application's default locale), '.' when it is not one
// plain character.
char UserDecimalSeparator();

} // namespace platform
