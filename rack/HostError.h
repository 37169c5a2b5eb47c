#pragma once
// Errors that end up as status texts: the program's own (HostError) and the host
// layer's, each shown by its description.
#include <QString>
#include <exception>
#include <string>

#include "platform/units/Unit.h"

namespace tb {

struct HostError : std::exception {
    explicit HostError(QString text) : message(std::move(text)), utf8(message.toStdString()) {}
    const char* what() const noexcept override { return utf8.c_str(); }
    QString message;

private:
    std::string utf8;
};

// A host-layer failure (instantiation, state, bus formats) carried as an exception.
struct PlatformFailure : std::exception {
    explicit PlatformFailure(platform::Error e) : error(std::move(e)) {}
    const char* what() const noexcept override { return error.description.c_str(); }
    platform::Error error;
};

// The text an error is shown with.
QString describe(const std::exception_ptr& error);

}  // namespace tb
