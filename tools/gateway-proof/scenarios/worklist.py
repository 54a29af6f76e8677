"""The worklist group of the end-to-end suite (suite.py)."""

import base


class Scenario(base.Scenario):
    name = "worklist"

    def run(self, ctx, phase):
        raise base.Skip("not written yet")
