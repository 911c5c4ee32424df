"""The CTFd tools as modules, for the tests and the bench to run them in
their own process with an injected clock, sleep and log."""
import importlib.machinery
import importlib.util
import os
import sys

from loopback import ROOT

TOOLS = os.path.join(ROOT, "deploy", "ctfd")
TICKETS = os.path.join(TOOLS, "tickets")
AUDITOR = os.path.join(TOOLS, "auditor")
# What the tools import (ctfd_api) is beside them.
sys.path.insert(0, TOOLS)


def load(path, name):
    """A tool's file (it has no .py) as a module."""
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module
