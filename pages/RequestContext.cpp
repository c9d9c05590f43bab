#include "pages/RequestContext.h"

// Never a section of the settings file: the walks replace it before their first row.
const SettingsSection RequestContext::placeholderSection{1, "ZPWW EGKTB", ""};
