"""The hl7-folder-in group of the end-to-end suite (suite.py)."""

import base


class Scenario(base.Scenario):
    name = "hl7-folder-in"

    def run(self, ctx, phase):
        raise base.Skip("not written yet")
