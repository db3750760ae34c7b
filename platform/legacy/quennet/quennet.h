// Surface-interpolation routines of the legacy engine family. None is called yet; the
// routines land here with the readers that feed them.
#pragma once
