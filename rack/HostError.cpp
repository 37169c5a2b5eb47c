/*
 * Rethrows a stored exception to read its text, trying HostError before its base std::exception;
 * other types give an empty string.
 */
#include "rack/HostError.h"

namespace tb {

QString describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HostError& e) {
        return e.message;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QString();
    }
}

}  // namespace tb
