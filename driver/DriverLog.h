#ifndef MYDMM_DRIVERLOG_H
#define MYDMM_DRIVERLOG_H

#include <QtCore/QLoggingCategory>

// The driver's diagnostics. On by default like Qt's own default category, so a host that shows
// debug output still sees them; a host that turns debug off ("*.debug=false" or
// "mydmm.driver.debug=false") has none of them formatted.
Q_DECLARE_LOGGING_CATEGORY(lcDriver)

#endif // MYDMM_DRIVERLOG_H
