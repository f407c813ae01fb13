// The line-comment store of the window: the comments, the open draft and which comments are out of
// the chat. Another active thread puts every comment back in the chat.
import { useEffect, useReducer } from "react";
import { commentsInComposer, EMPTY_COMMENTS, lineCommentReducer } from "./lineComments";

export function useLineComments(activeThreadId: string | null) {
  const [state, dispatch] = useReducer(lineCommentReducer, EMPTY_COMMENTS);
  useEffect(() => {
    dispatch({ type: "resetExclusions" });
  }, [activeThreadId]);
  return { state, dispatch, inComposer: commentsInComposer(state) };
}

export type LineComments = ReturnType<typeof useLineComments>;
