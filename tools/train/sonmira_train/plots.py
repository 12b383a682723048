"""PNG plots of evaluation results (matplotlib, Agg backend)."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def _save(fig, path):
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def endpointer_roc(path, points, operating):
    """points: (threshold, false-positive rate, true-positive rate, F1) of frame labels."""
    fig, ax = plt.subplots(figsize=(5.5, 4.5))
    fpr = [p[1] for p in points]
    tpr = [p[2] for p in points]
    ax.plot(fpr, tpr, "o-", color="tab:blue")
    for th, x, y, _ in points:
        if abs(th - operating) < 1e-9:
            ax.plot([x], [y], "s", color="tab:red", label=f"threshold {th:g}")
        ax.annotate(f"{th:g}", (x, y), textcoords="offset points", xytext=(4, -10), fontsize=7)
    ax.set_xlabel("non-speech frames labelled speech (false-positive rate)")
    ax.set_ylabel("speech frames labelled speech (recall)")
    ax.set_title("Endpointer frame ROC, held-out voices, 10 dB SNR")
    ax.set_xlim(0, max(0.3, max(fpr) * 1.05))
    ax.set_ylim(min(0.7, min(tpr) - 0.02), 1.0)
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right")
    _save(fig, path)


def endpointer_snr(path, snrs, f1s):
    fig, ax = plt.subplots(figsize=(5.5, 4))
    ax.plot(snrs, f1s, "o-")
    ax.set_xlabel("SNR (dB)")
    ax.set_ylabel("frame F1")
    ax.set_title("Endpointer frame F1 by SNR, held-out voices")
    ax.set_ylim(min(0.8, min(f1s) - 0.02), 1.0)
    ax.grid(alpha=0.3)
    _save(fig, path)


def hotword_det(path, curves, target_fa):
    """curves: {label: [(false alarms per hour, false-reject rate)]}, a DET-style plot."""
    fig, ax = plt.subplots(figsize=(5.5, 4.5))
    for label, pts in curves.items():
        pts = sorted(pts)
        ax.plot([max(p[0], 0.01) for p in pts], [max(p[1], 1e-3) for p in pts], "o-", label=label,
                markersize=3)
    ax.axvline(target_fa, color="grey", linestyle="--", linewidth=1)
    ax.axhline(0.05, color="grey", linestyle=":", linewidth=1)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("false alarms per hour")
    ax.set_ylabel("false-reject rate")
    ax.set_title("Hotword DET curve (through the library)")
    ax.grid(alpha=0.3, which="both")
    ax.legend()
    _save(fig, path)


def hotword_scores(path, positives, negatives, threshold):
    fig, ax = plt.subplots(figsize=(5.5, 4))
    bins = [i / 50 for i in range(51)]
    ax.hist(negatives, bins=bins, alpha=0.6, label="negatives (best score per clip)", color="tab:red")
    ax.hist(positives, bins=bins, alpha=0.6, label="positives (best score per clip)", color="tab:green")
    ax.axvline(threshold, color="black", linestyle="--", linewidth=1, label=f"threshold {threshold:g}")
    ax.set_yscale("log")
    ax.set_xlabel("hotword score")
    ax.set_ylabel("clips")
    ax.legend(fontsize=8)
    _save(fig, path)
