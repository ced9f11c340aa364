"""What an object's parts read their models from, sent to a cluster: each
file's bytes once, under a key made from them, kept there while an object
out on the cluster uses them. A model whose files cannot be read again here,
or that a worker cannot read as this machine did, goes as read instead."""

from __future__ import annotations

import hashlib
import pickle
from collections import Counter
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

from k4_renderer.batch.split import Source
from k4_renderer.core.errors import InputError
from k4_renderer.formats.loaded import LoadedModel
from k4_renderer.formats.mirrored import model_files
from k4_renderer.scene.plan import Plan

if TYPE_CHECKING:
    from distributed import Client, Future


def model_key(model: LoadedModel) -> str:
    """A name for a model as read, the same for the same content."""
    return "k4-model-" + hashlib.sha256(pickle.dumps(model, protocol=5)).hexdigest()


@dataclass
class Sent:
    """What one object's parts are given: a source for each model, the
    files' bytes by content key (as futures), and every key it holds."""

    sources: list[Source | Future[Any]] = field(default_factory=list)
    blobs: dict[str, Future[Any]] = field(default_factory=dict)
    keys: list[str] = field(default_factory=list)


class Shipped:
    """What is on the cluster for the objects out there."""

    def __init__(self, client: Client, workers: list[str] | None, timeout: float) -> None:
        self.client, self.workers, self.timeout = client, workers, timeout
        self.futures: dict[str, Future[Any]] = {}
        self.users: Counter[str] = Counter()

    def _put(self, payloads: dict[str, Any], sent: Sent) -> dict[str, Future[Any]]:
        from k4_renderer.batch.cluster import scatter

        new = {k: v for k, v in payloads.items() if k not in self.futures}
        self.futures.update(scatter(self.client, new, self.workers, self.timeout) if new else {})
        self.users.update(list(payloads))
        sent.keys.extend(payloads)
        return {k: self.futures[k] for k in payloads}

    def files(self, planned: Plan) -> Sent:
        """The object's models as their files; a model whose files cannot
        be read again here as read."""
        task, sent = planned.prepared.task, Sent()
        for loaded in planned.models:
            try:
                files, data = model_files(loaded, task.read_limits)
            except InputError:
                sent.sources.extend(self._put({model_key(loaded): loaded}, sent).values())
                continue
            sent.blobs.update(self._put(data, sent))
            sent.sources.append(files)
        return sent

    def models(self, planned: Plan, sent: Sent) -> Sent:
        """The object's models as read, for parts whose worker could not
        read the files as this machine did; the keys held go with `sent`'s."""
        again = Sent(keys=sent.keys)
        for loaded in planned.models:
            again.sources.extend(self._put({model_key(loaded): loaded}, again).values())
        return again

    def release(self, keys: list[str]) -> None:
        self.users.subtract(keys)
        for k in set(keys):
            if self.users[k] <= 0:
                del self.users[k]  # Dask forgets what nobody holds
                self.futures.pop(k, None)  # (gone already if lost with a worker)

    def forget_lost(self) -> None:
        """Forgets what the cluster no longer has (a worker died with the only
        copy), so that the next object or part to need it sends it again."""
        for k in [k for k, f in self.futures.items() if f.status != "finished"]:
            del self.futures[k]
