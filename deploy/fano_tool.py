"""Where the operator's scripts find `fano` when they are not told: shared
by the healthcheck and ctfd-challenge, so that both look in the same places
and say the same when it is missing."""
import os

# The folder above this module's: the repository, or /opt/fano in the image.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# In order: deploy/serve's build, then the usual build tree (which is also
# the image's /opt/fano/build).
FANO_PLACES = [os.path.join(ROOT, "build-serve", "fano"), os.path.join(ROOT, "build", "fano")]


def find_fano(given):
    """`given` (--fano) or the first fano built; a ValueError naming where
    it looked."""
    places = [given] if given else FANO_PLACES
    for place in places:
        if os.path.isfile(place) and os.access(place, os.X_OK):
            return place
    if given:
        raise ValueError("--fano %s is not an executable file" % given)
    raise ValueError("no fano found at %s; build it or give --fano" % " nor ".join(places))
