// A directory the order does not know.
#pragma once
