// The one mark of a name that leaves a library: everything else is hidden (the libraries are
// built with hidden visibility). Exported functions are declared inside extern "C" blocks.
#pragma once

#define HALVEX_EXPORT __attribute__((visibility("default")))
